// The locked list of device records that every producer and consumer of
// devices shares, its device-list XML in both directions, and the list files
// the scanner service publishes from it.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>

class COsLnk;
struct OsXmlCallback;

// The template callbacks, by wire element and child (the element path in
// capitalised words): X(Wire, Element).
#define OS_DEVICELIST_CHILDREN(X)                                                                                    \
    X(Usb, Vid) X(Usb, Pid) X(Usb, Mfg) X(Usb, Mdl) X(Usb, Serialnumber) X(Usb, Devicefilename) X(Usb, Speed)         \
    X(Ether, Vid) X(Ether, Pid) X(Ether, Mfg) X(Ether, Mdl) X(Ether, Serialnumber) X(Ether, Nicfriendlyname)          \
    X(Ether, Nicguid) X(Ether, Ipv4) X(Ether, Mdnsname) X(Ether, Adapterindex) X(Ether, Lockportout)                   \
    X(Ether, Lockportin) X(Ether, Eventportin)                                                                        \
    X(Wifi, Vid) X(Wifi, Pid) X(Wifi, Mfg) X(Wifi, Mdl) X(Wifi, Serialnumber) X(Wifi, Nicfriendlyname)                \
    X(Wifi, Nicguid) X(Wifi, Ssidname) X(Wifi, Ssidnamehex) X(Wifi, Ssidadhoc) X(Wifi, Ipv4) X(Wifi, Mdnsname)        \
    X(Wifi, Adapterindex) X(Wifi, Lockportout) X(Wifi, Lockportin) X(Wifi, Eventportin)                               \
    X(Staticip, Vid) X(Staticip, Pid) X(Staticip, Mfg) X(Staticip, Mdl) X(Staticip, Ipdns) X(Staticip, Ipv4)          \
    X(Staticip, Lockportout) X(Staticip, Lockportin) X(Staticip, Eventportin)

// The device-level callbacks: X(Name) for COsDeviceList_<Name>.
#define OS_DEVICELIST_DEVICECALLBACKS(X)                                                                             \
    X(EnterDevicelist) X(ExitDevicelist) X(EnterDevicelistDevice) X(ExitDevicelistDevice)                             \
    X(EnterDevicelistDevicePnp) X(EnterDevicelistDeviceGroup) X(EnterDevicelistDeviceDevicetype)                      \
    X(EnterDevicelistDeviceModel) X(EnterDevicelistDeviceDevicefriendlyname)                                          \
    X(EnterDevicelistDeviceFlatbedintegrated) X(EnterDevicelistDeviceFolder) X(EnterDevicelistDeviceDevicefilename)   \
    X(EnterDevicelistDeviceMdnsname) X(EnterDevicelistDeviceUsb) X(ExitDevicelistDeviceUsb)                           \
    X(EnterDevicelistDeviceEther) X(ExitDevicelistDeviceEther) X(EnterDevicelistDeviceWifi)                           \
    X(ExitDevicelistDeviceWifi) X(EnterDevicelistDeviceStaticip) X(ExitDevicelistDeviceStaticip)

// Called by the found sweep with a copy of each removed record (bValid 1,
// lPnp 2) while the list is locked; it must not use the same list.
using OsDeviceListRemoveCallback = void (*)(OsUsbFind* a_posusbfind, void* a_pvUser);

class COsDeviceList
{
public:
    COsDeviceList();
    ~COsDeviceList();
    COsDeviceList(const COsDeviceList&) = delete;
    COsDeviceList& operator=(const COsDeviceList&) = delete;

    // Adds a copy; with a position (after-item or new head) the caller holds
    // the lock, which the call releases.
    bool LinkCreate(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindAfter = nullptr, bool a_blNewHead = false);
    // Adds a copy and returns it with the list left locked (null on failure).
    OsUsbFind* LinkCreateAndLock(const OsUsbFind* a_posusbfind);
    // The first record with the list locked (also when it is empty; null
    // without a list). With the flag clear the caller holds the lock already.
    OsUsbFind* LinkGetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock = true);
    OsUsbFind* LinkGetNext(const OsUsbFind* a_posusbfind);
    void LinkUnlock();
    bool LinkIsEmpty();
    void LinkRemoveAll();
    // Removes the first record of the key's wire and ids whose serial number
    // equals the key's or either is empty.
    void LinkFree(const OsUsbFind* a_posusbfindKey, bool a_blLock);

    // The first matching record, or null; the list is left LOCKED in both
    // cases (release it with LinkUnlock, or hold a COsDeviceListUnlock).
    OsUsbFind* DeviceFind(const char* a_szHolder, const char* a_szFile, int a_iLine, const OsUsbFind* a_posusbfindKey,
                          bool a_blLoose, bool a_blVidPid);
    // The first record of the key's adapter index whose mDNS name or SRV
    // target equals the key's; locked in both cases as DeviceFind.
    OsUsbFind* DeviceFindByService(const char* a_szHolder, const char* a_szFile, int a_iLine, uint32_t a_u32Unused1,
                                   const OsUsbFind* a_posusbfindKey, uint32_t a_u32Unused2);
    // The found sweep: clear the marks (staticip records keep theirs), mark
    // what is still seen, remove the rest.
    void DeviceFoundClearAll();
    void DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfnCallback, void* a_pvUser);
    // A new list with copies of the records of the wire (all for null or 0);
    // null when nothing matches. The caller deletes it.
    COsDeviceList* GetSnapshot(const eosusbwire* a_peosusbwire);
    // Empties the list, then loads the text, or every family library's
    // configuration (flag), or this family's: 0 loaded, 1 failed.
    EOSSTS Load(bool a_blAllFamilies, const char* a_szText);

    // The device-list text of the list (or of the one record, into the
    // caller's buffer): the list form or the pnp form; only valid records
    // with a group, of the filter's family when it names one, and with the
    // family flag no staticip record while a usb, ether or wifi one is there.
    // Host names of staticip records are resolved outside the list lock and
    // written back. Null when no buffer can be had or the text does not fit
    // (a caller's buffer is left empty then); a new buffer (131,072 bytes) is
    // freed with OS_MEM_FREE.
    static char* CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_blPnpForm, const OsUsbFind* a_posusbfind,
                                  char* a_szBuffer, size_t a_sizetBuffer, const OsUsbFind* a_posusbfindFilter,
                                  bool a_blFamilyList);
    // Loads one device-list document (the text, or the library's
    // configuration) when it carries the service marker: true when loaded or
    // skipped, false on failure.
    bool LoadDeviceConfig(const char* a_szLibrary, const char* a_szText);
    // The reader's template: the element tree with its callbacks.
    static const char* Template();

    // Writes the list into the named file of the service's lists folder when
    // its text changed since the last write of that name, or deletes the
    // file (a "*" pattern: every match) when no list is given. Writing only
    // while armed.
    static void UpdateFile(const char* a_szName, COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfindFilter,
                           bool a_blFamilyList, const char* a_szFile, int a_iLine);
    // Forgets the text last written under the name (case ignored): the file
    // was written by other means (the filter loader empties a family's list),
    // so the next UpdateFile of that name writes whatever its text.
    static void UpdateFileForget(const char* a_szName);
    // The switch of the service's device monitor: armed between its start and stop.
    static void SetArmed(bool a_blArmed);
    static bool IsArmed();

    // Template callbacks: exported under their decorated names, each acting
    // on the list bound as "this".
#define OS_DEVICELIST_DECLARE_CHILD(W, E) static EOSSTS COsDeviceList_EnterDevicelistDevice##W##E(OsXmlCallback*);
#define OS_DEVICELIST_DECLARE(N) static EOSSTS COsDeviceList_##N(OsXmlCallback*);
    OS_DEVICELIST_CHILDREN(OS_DEVICELIST_DECLARE_CHILD)
    OS_DEVICELIST_DEVICECALLBACKS(OS_DEVICELIST_DECLARE)
#undef OS_DEVICELIST_DECLARE_CHILD
#undef OS_DEVICELIST_DECLARE

    // The element actions the callbacks perform on the record being read.
    EOSSTS EnterDevicelistDevicePnp(OsXmlCallback* a_posxmlcallback);
    EOSSTS EnterDevicelistDeviceGroup(OsXmlCallback* a_posxmlcallback);
    EOSSTS EnterDevicelistDeviceDevicetype(OsXmlCallback* a_posxmlcallback);
    EOSSTS EnterDevicelistDeviceStaticipIpv4(OsXmlCallback* a_posxmlcallback);
    EOSSTS ExitDevicelistDevice(OsXmlCallback* a_posxmlcallback);

    COsLnk* m_poslnk;
    OsUsbFind m_osusbfind; // the record being read
};

// Releases a list that DeviceFind or a walk left locked, at the end of the scope.
class COsDeviceListUnlock
{
public:
    explicit COsDeviceListUnlock(COsDeviceList* a_posdevicelist) : m_posdevicelist(a_posdevicelist) {}
    ~COsDeviceListUnlock()
    {
        if (m_posdevicelist)
        {
            m_posdevicelist->LinkUnlock();
        }
    }
    COsDeviceListUnlock(const COsDeviceListUnlock&) = delete;
    COsDeviceListUnlock& operator=(const COsDeviceListUnlock&) = delete;

private:
    COsDeviceList* m_posdevicelist;
};
