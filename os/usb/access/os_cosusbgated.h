// One operation of the device object's shell run through its rebuild gate
// (os_cosusbrebuildgate.h): while a rebuild of the implementation runs, the
// operation touches nothing and answers its busy value.
#pragma once

#include "os_coslog.h"
#include "os_cosusbrebuildgate.h"

#include <utility>

template <typename R, typename F>
R OsUsbGated(COsUsbRebuildGate* a_pgate, R a_rBusy, F&& a_fn)
{
    COsUsbRebuildGate::Pass pass(a_pgate);
    if (!pass)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the device object is being rebuilt...");
        return a_rBusy;
    }
    return std::forward<F>(a_fn)();
}

// The same for an operation that answers nothing: false when it was not run.
template <typename F>
bool OsUsbGatedVoid(COsUsbRebuildGate* a_pgate, F&& a_fn)
{
    COsUsbRebuildGate::Pass pass(a_pgate);
    if (!pass)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the device object is being rebuilt...");
        return false;
    }
    std::forward<F>(a_fn)();
    return true;
}
