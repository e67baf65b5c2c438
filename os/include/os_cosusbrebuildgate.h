// The gate between the operations of a device object's shell and the
// rebuild of its implementation in place (which the pnp.list watch runs when
// the open device comes back on another connection). An operation passes
// the gate for its whole run; while a rebuild runs no operation passes, and
// the shell answers its busy value without touching the implementation. A
// rebuild begins only once no operation is running, and waits for that a
// bounded time: a host thread blocked in a long request puts the rebuild
// off instead of having its object torn down beneath it.
//
// Passes nest (a callback that calls the object from inside a request), and
// a rebuild's own thread holds no pass. The gate lives in the shell, so it
// outlives the implementation it guards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class COsUsbRebuildGate
{
public:
    COsUsbRebuildGate() = default;
    COsUsbRebuildGate(const COsUsbRebuildGate&) = delete;
    COsUsbRebuildGate& operator=(const COsUsbRebuildGate&) = delete;

    // One operation's pass: false (nothing held) while a rebuild runs.
    bool Enter();
    void Leave();
    // Closes the gate once no operation runs: true; false, with the gate
    // open again, when operations still ran after a_u32WaitMs.
    bool RebuildBegin(uint32_t a_u32WaitMs);
    void RebuildEnd();
    bool Rebuilding();

    // A pass for a scope.
    class Pass
    {
    public:
        explicit Pass(COsUsbRebuildGate* a_pgate) : m_pgate(a_pgate->Enter() ? a_pgate : nullptr) {}
        ~Pass()
        {
            if (m_pgate)
            {
                m_pgate->Leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_pgate != nullptr; }

    private:
        COsUsbRebuildGate* m_pgate;
    };

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int32_t m_i32Passes = 0;
    bool m_blRebuild = false;
};
