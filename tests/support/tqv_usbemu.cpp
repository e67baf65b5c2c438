// The emulated scanners of tqv_usbemu.h: the device's sysfs entry in
// umockdev's text form, and the usbfs requests answered on umockdev's worker
// thread. A transfer is an URB: SUBMITURB hands it over, the handler answers
// it at once or keeps it until the device has data (bulk and interrupt IN),
// and the client collects finished ones with REAPURBNDELAY; DISCARDURB (a
// cancel, or libusb's own time-out) ends a kept one with -ENOENT. The handler
// never blocks: it always completes the request it was given.
//
// The web API pipes, when carried to a socket, have a thread of their own
// (ApiThread): it sends what the handler queued from bulk OUT 0x03 and queues
// what the socket delivers for bulk IN 0x83, so neither side waits on the
// other. It stops (eventfd) before the scanner's state goes.
#include "tqv_usbemu.h"
#include "tqv_usbemulock.h"

#include "os_platusb.h"

#include <umockdev.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace
{
// Bit 7 of an address marks the IN direction. Out() builds on it: an OUT address with that bit set
// is its reply endpoint (0x03 to 0x83), except that 0x02 is paired with 0x81 by hand.
constexpr uint8_t EP_BULK_OUT = 0x02;
constexpr uint8_t EP_BULK_IN = 0x81;
constexpr uint8_t EP_INTERRUPT = 0x83; // the web API's bulk IN on a scanner with API pipes
constexpr uint8_t EP_API_OUT = 0x03;
constexpr uint8_t EP_LOCK_OUT = 0x04;
constexpr uint8_t EP_LOCK_IN = 0x84;

// The fields that differ between the endpoint descriptors; u8Interval is 0 for the bulk endpoints
// and 4 for the interrupt one.
struct Endpoint
{
    uint8_t u8Address;
    uint8_t u8Type; // 2 bulk, 3 interrupt
    uint16_t u16Packet;
    uint8_t u8Interval;
};

// The scanner interface's endpoints in their order (the pipe indexes).
std::vector<Endpoint> Endpoints(const TqvUsbEmuSpec& a_spec)
{
    // Descriptors() writes the endpoints in this order and Pipe() returns positions in it, so
    // inserting one in the middle shifts the index of all that follow. Lock OUT is index 3 without
    // the API pipes and 4 with them.
    std::vector<Endpoint> vendpoint = {{EP_BULK_OUT, 2, a_spec.u16BulkPacket, 0},
                                       {EP_BULK_IN, 2, a_spec.u16BulkPacket, 0}};
    if (a_spec.blApiPipes)
    {
        vendpoint.push_back({EP_INTERRUPT, 2, a_spec.u16BulkPacket, 0});
        vendpoint.push_back({EP_API_OUT, 2, a_spec.u16BulkPacket, 0});
    }
    else
    {
        // Address 0x83 is used in both layouts but with another type, so code that meets it has to
        // look at blApiPipes as well as at the address.
        vendpoint.push_back({EP_INTERRUPT, 3, 8, 4});
    }
    if (a_spec.blLockPipes)
    {
        vendpoint.push_back({EP_LOCK_OUT, 2, a_spec.u16BulkPacket, 0});
        vendpoint.push_back({EP_LOCK_IN, 2, a_spec.u16BulkPacket, 0});
    }
    return vendpoint;
}

// The scanner and the bench carry the testbed as a void pointer; it is cast back here.
UMockdevTestbed* Testbed(void* a_p)
{
    return static_cast<UMockdevTestbed*>(a_p);
}

// Device descriptor, then the whole configuration descriptor, as the kernel
// shows them in the sysfs attribute "descriptors".
std::vector<uint8_t> Descriptors(const TqvUsbEmuSpec& a_spec)
{
    // The bulk packet size alone decides the USB version: 1024 and up is USB 3, anything smaller
    // reports USB 2.0. DeviceText() picks the matching speed by the same limit.
    const bool blSuper = a_spec.u16BulkPacket >= 1024;
    const uint16_t u16Usb = blSuper ? 0x0300 : 0x0200;
    // The exponent 9 stands for 2^9 = 512 bytes.
    const uint8_t u8Ep0 = blSuper ? 9 : 64; // USB 3 gives the exponent
    // String index 0 means there is no such string. AnswerControl() keeps to this by stalling a
    // request for string 3 when the serial is empty.
    const uint8_t u8Serial = a_spec.strSerial.empty() ? 0 : 3;
    const std::vector<Endpoint> vendpoint = Endpoints(a_spec);
    // 9 bytes of configuration, 9 of interface and 7 for each endpoint: 39 with three endpoints,
    // 60 with all six. This always fits one byte, so the high byte of the total length below is a
    // fixed zero.
    const uint8_t u8Total = static_cast<uint8_t>(18 + 7 * vendpoint.size());
    // 16-bit values go low byte first. The device descriptor has to stay exactly 18 bytes long, as
    // AnswerControl() cuts the vector there to answer for the device and for the configuration.
    std::vector<uint8_t> vu8 = {
        0x12, 0x01, static_cast<uint8_t>(u16Usb & 0xff), static_cast<uint8_t>(u16Usb >> 8), 0x00, 0x00, 0x00, u8Ep0,
        static_cast<uint8_t>(a_spec.u16Vid & 0xff), static_cast<uint8_t>(a_spec.u16Vid >> 8),
        static_cast<uint8_t>(a_spec.u16Pid & 0xff), static_cast<uint8_t>(a_spec.u16Pid >> 8),
        static_cast<uint8_t>(a_spec.u16Revision & 0xff), static_cast<uint8_t>(a_spec.u16Revision >> 8), 0x01, 0x02,
        u8Serial, 0x01,
        // configuration 1, 1 interface, bus powered, 100 mA
        0x09, 0x02, u8Total, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // interface 0, alternate 0, its endpoints
        0x09, 0x04, 0x00, 0x00, static_cast<uint8_t>(vendpoint.size()), a_spec.u8InterfaceClass, 0x00, 0x00, 0x00,
    };
    for (const Endpoint& endpoint : vendpoint)
    {
        vu8.insert(vu8.end(), {0x07, 0x05, endpoint.u8Address, endpoint.u8Type,
                               static_cast<uint8_t>(endpoint.u16Packet & 0xff),
                               static_cast<uint8_t>(endpoint.u16Packet >> 8), endpoint.u8Interval});
    }
    return vu8;
}

// Follows the client pointer stored at the offset and fetches that many bytes behind it. The
// caller owns the returned reference and has to unref it; on failure the reason is printed and
// null returned.
UMockdevIoctlData* Resolve(UMockdevIoctlData* a_pdata, size_t a_sizetOffset, size_t a_sizetLength)
{
    GError* perror = nullptr;
    UMockdevIoctlData* pdata = umockdev_ioctl_data_resolve(a_pdata, a_sizetOffset, a_sizetLength, &perror);
    if (!pdata)
    {
        fprintf(stderr, "[usbemu] resolve: %s\n", perror->message);
        g_error_free(perror);
    }
    return pdata;
}

// Writes as many bytes as T has, so T must be exactly as wide as the client's field. Calls name
// it, as in Put<int>, instead of leaving it to the argument.
template <class T>
void Put(UMockdevIoctlData* a_pdata, size_t a_sizetOffset, T a_value)
{
    umockdev_ioctl_data_update(a_pdata, a_sizetOffset, reinterpret_cast<guint8*>(&a_value), sizeof a_value);
}
} // namespace

// What the handler thread, the API thread and the test's threads share. An Urb enters in Submit(),
// sits in dqPending or dqDone but not in both, and leaves through Reap(), OnVanished() or the
// scanner's destructor, where its references are dropped.
struct TqvUsbEmuScanner::State
{
    // A plain record with no destructor: copying it copies the two pointers without taking new
    // references. Moving one between queues is therefore a copy and an erase, and FreeUrb() must
    // run once, on the last copy.
    struct Urb
    {
        UMockdevIoctlClient* pclient = nullptr; // the open file that submitted it
        UMockdevIoctlData* purb = nullptr;      // the client's usbdevfs_urb (own reference)
        UMockdevIoctlData* pbuf = nullptr;      // its buffer (own reference) or null
        uint8_t u8Type = 0;
        uint8_t u8Endpoint = 0;
        unsigned long ulAddress = 0; // the urb's address in the client (what DISCARDURB names)
        // 0 or a negative errno, as the client finds it in the urb's status field.
        int iStatus = 0;
        int iActual = 0;
        std::vector<uint8_t> vu8Reply; // IN data written back when reaped
    };

    TqvUsbEmuScanner* pscanner = nullptr;
    UMockdevIoctlBase* phandler = nullptr;
    // The same bytes as in sysfs, so control requests and the "descriptors" attribute can't
    // disagree.
    std::vector<uint8_t> vu8Descriptors;
    // OnIoctl() holds it for the whole request and it is not recursive, so the helpers it calls
    // (Submit, Reap, Out, AnswerPendingIns, SetReady) expect it held and must not lock it again.
    std::mutex mutex; // handler thread against the test's threads
    std::deque<Urb> dqPending;
    // Finished transfers in the order they ended. Whoever changes this queue calls SetReady()
    // afterwards, or the client sleeps on a result that is there, or spins on none.
    std::deque<Urb> dqDone;
    // Each inner vector is one chunk. A transfer takes bytes from the front chunk alone, so chunks
    // are split over several reads when needed but never joined.
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> mapInData; // by bulk IN endpoint
    std::deque<std::vector<uint8_t>> dqInterrupts;
    // The lock pipes: the scanner's lock, each file's request text so far and
    // the replies waiting for that file's reads.
    std::unique_ptr<TqvUsbEmuLockSide> plockside;
    std::map<UMockdevIoctlClient*, std::string> mapLockText;
    std::map<UMockdevIoctlClient*, std::deque<std::vector<uint8_t>>> mapLockReplies;
    // The web API pipes' socket, the wake-up of its thread and what waits to be sent.
    int iApiFd = -1;
    int iApiWake = -1;
    bool blApiStop = false;
    std::string strApiOut;
    std::thread threadApi;
    // Good for one transfer: the next one handled on 0x81 clears it.
    bool blStallBulkIn = false;
    // Interface number to the file that holds it; ClaimOrRelease() lets no number but 0 in.
    std::map<unsigned, UMockdevIoctlClient*> mapClaims;
    bool blUnplugged = false;
    int iFifo = -1;
    // The state the FIFO was last put in, true meaning empty and so writable. A new FIFO is empty,
    // hence the initial value; the constructor then fills it.
    bool blReady = true;
    unsigned uIoctls = 0;
    unsigned uClients = 0;

    // The buffer is null for a transfer of length zero. The pointers are cleared so that a second
    // call on the same record does nothing.
    static void FreeUrb(Urb& a_urb)
    {
        if (a_urb.pbuf)
        {
            g_object_unref(a_urb.pbuf);
        }
        if (a_urb.purb)
        {
            g_object_unref(a_urb.purb);
        }
        a_urb.pbuf = a_urb.purb = nullptr;
    }

    // The node is a FIFO kept full while nothing can be reaped: libusb polls
    // the node for POLLOUT and would otherwise spin on REAPURBNDELAY.
    void SetReady(bool a_blReady)
    {
        // Called after nearly every change, so an unchanged state must cost no reads or writes. It
        // also does nothing before the FIFO is open.
        if (iFifo < 0 || a_blReady == blReady)
        {
            return;
        }
        static char s_ac[4096];
        if (a_blReady)
        {
            // The descriptor is non-blocking: the loop ends when read finds the FIFO empty and
            // fails. On a blocking one it would hang here with the mutex held.
            while (read(iFifo, s_ac, sizeof s_ac) > 0)
            {
            }
        }
        else
        {
            // The bytes mean nothing, they just take up room. With the capacity set to 4096 the
            // first write fills the FIFO and the second one fails, which ends the loop.
            while (write(iFifo, s_ac, sizeof s_ac) > 0)
            {
            }
        }
        blReady = a_blReady;
    }

    // Each character becomes two bytes, its own and a zero, which is right for plain ASCII. "AB"
    // gives 06 03 41 00 42 00. The length has to fit one byte, so a text can have at most 126
    // characters (2 + 2 * 126 = 254).
    std::vector<uint8_t> StringDescriptor(unsigned a_uIndex) const
    {
        std::vector<uint8_t> vu8{0, 0x03};
        const TqvUsbEmuSpec& spec = pscanner->m_spec;
        const std::string* pstr = a_uIndex == 1 ? &spec.strManufacturer
                                  : a_uIndex == 2 ? &spec.strProduct
                                                  : &spec.strSerial;
        if (a_uIndex == 0)
        {
            // Index 0 is no text but the list of languages, here the single entry 0x0409, US
            // English.
            vu8.insert(vu8.end(), {0x09, 0x04});
        }
        else
        {
            for (char c : *pstr)
            {
                vu8.insert(vu8.end(), {static_cast<uint8_t>(c), 0});
            }
        }
        vu8[0] = static_cast<uint8_t>(vu8.size());
        return vu8;
    }

    // Sets the status or the reply in the record and leaves the queues alone; Submit() then files
    // it as done. A refused request thus still submits well, and the client learns of it when it
    // reaps.
    void AnswerControl(Urb& a_urb)
    {
        // A control URB's buffer begins with the 8-byte setup packet, so a shorter one holds no
        // request to read.
        if (!a_urb.pbuf || a_urb.pbuf->data_len < 8)
        {
            a_urb.iStatus = -EINVAL;
            return;
        }
        const uint8_t* pu8 = a_urb.pbuf->data; // the setup packet, data after it
        // The setup packet's 16-bit fields are low byte first: value bytes 02 03 make 0x0302,
        // which below is kind 3 (string), index 2 (the product).
        const unsigned uType = pu8[0], uRequest = pu8[1], uValue = pu8[2] | pu8[3] << 8;
        const unsigned uLength = pu8[6] | pu8[7] << 8;
        std::vector<uint8_t> vu8;
        // GET_STATUS of the device: both bits clear, neither self powered nor set for remote
        // wake-up, in line with the bus powered configuration.
        if (uType == 0x80 && uRequest == 0x00)
        {
            vu8 = {0x00, 0x00};
        }
        if (uType == 0x80 && uRequest == 0x06)
        {
            const unsigned uKind = uValue >> 8, uIndex = uValue & 0xff;
            const bool blSerial = !pscanner->m_spec.strSerial.empty();
            if (uKind == 1)
            {
                // The device descriptor is the first 18 bytes; what follows, up to the end, is the
                // configuration with its interface and endpoints.
                vu8.assign(vu8Descriptors.begin(), vu8Descriptors.begin() + 18);
            }
            else if (uKind == 2 && uIndex == 0)
            {
                vu8.assign(vu8Descriptors.begin() + 18, vu8Descriptors.end());
            }
            else if (uKind == 3 && (uIndex < 3 || (uIndex == 3 && blSerial)))
            {
                vu8 = StringDescriptor(uIndex);
            }
        }
        // Anything not answered above, OUT requests included, ends as a stall, which usbfs reports
        // as -EPIPE.
        if (vu8.empty())
        {
            a_urb.iStatus = -EPIPE;
            return;
        }
        // The shortest of what there is, what was asked for and what fits after the setup packet.
        // A client that first asks for 9 bytes of a 39-byte configuration gets 9, reads the total
        // length from them and asks again.
        vu8.resize(std::min<size_t>({vu8.size(), uLength, static_cast<size_t>(a_urb.pbuf->data_len) - 8}));
        a_urb.iActual = static_cast<int>(vu8.size());
        a_urb.vu8Reply = std::move(vu8);
    }

    // The bytes a bulk IN transfer of this file on this endpoint would take.
    std::deque<std::vector<uint8_t>>* InData(UMockdevIoctlClient* a_pclient, uint8_t a_u8Endpoint)
    {
        // Lock replies belong to the file that sent the request, so they are looked up by file.
        // Data of the other bulk endpoints is shared: whichever file has the oldest waiting
        // transfer gets it.
        if (a_u8Endpoint == EP_LOCK_IN)
        {
            auto it = mapLockReplies.find(a_pclient);
            return it == mapLockReplies.end() ? nullptr : &it->second;
        }
        // Here 0x83 is the interrupt endpoint, whose reports wait in dqInterrupts instead.
        if (a_u8Endpoint == EP_INTERRUPT && !pscanner->m_spec.blApiPipes)
        {
            return nullptr;
        }
        auto it = mapInData.find(a_u8Endpoint);
        return it == mapInData.end() ? nullptr : &it->second;
    }

    // Goes through the kept transfers in the order they were submitted, so the oldest gets the
    // first data. To be called after anything that adds a transfer, data or a stall; the caller
    // holds the mutex and calls SetReady() later.
    void AnswerPendingIns()
    {
        for (auto it = dqPending.begin(); it != dqPending.end();)
        {
            // A transfer without a buffer has room for nothing: it ends with 0 bytes and leaves a
            // chunk that has data where it is.
            const size_t sizetRoom = it->pbuf ? static_cast<size_t>(it->pbuf->data_len) : 0;
            std::deque<std::vector<uint8_t>>* pdqIn = InData(it->pclient, it->u8Endpoint);
            // Tested before the data, so a stall takes none of it: the next transfer gets the
            // bytes this one would have had.
            if (it->u8Endpoint == EP_BULK_IN && blStallBulkIn)
            {
                blStallBulkIn = false;
                it->iStatus = -EPIPE;
            }
            else if (pdqIn && !pdqIn->empty())
            {
                std::vector<uint8_t>& vu8 = pdqIn->front();
                // With a chunk of 100 bytes and room for 64, this transfer takes 64 and the next
                // one the other 36. With room for 512 it ends short at 100, even if another chunk
                // is waiting. An empty chunk ends the transfer with 0 bytes.
                const size_t sizet = std::min(sizetRoom, vu8.size());
                it->vu8Reply.assign(vu8.begin(), vu8.begin() + static_cast<long>(sizet));
                vu8.erase(vu8.begin(), vu8.begin() + static_cast<long>(sizet));
                if (vu8.empty())
                {
                    pdqIn->pop_front();
                }
            }
            else if (it->u8Endpoint == EP_INTERRUPT && !pscanner->m_spec.blApiPipes && !dqInterrupts.empty())
            {
                // Unlike bulk data, a report is used up by one transfer: what doesn't fit is
                // dropped, not kept for the next read.
                std::vector<uint8_t>& vu8 = dqInterrupts.front();
                it->vu8Reply.assign(vu8.begin(), vu8.begin() + static_cast<long>(std::min(sizetRoom, vu8.size())));
                dqInterrupts.pop_front();
            }
            else
            {
                // Nothing for this one, but a later transfer on another endpoint or of another
                // file may still have data.
                ++it;
                continue;
            }
            it->iActual = static_cast<int>(it->vu8Reply.size());
            // The copy takes over the references, so the erase below must not free them.
            dqDone.push_back(*it);
            it = dqPending.erase(it);
        }
    }

    // Claims or releases an interface for one file. A file that claims what it already holds
    // succeeds, and a release by any other file than the holder fails.
    void ClaimOrRelease(UMockdevIoctlClient* a_pclient, UMockdevIoctlData* a_parg, bool a_blClaim)
    {
        UMockdevIoctlData* pdata = Resolve(a_parg, 0, sizeof(unsigned));
        // Copied out first, as the data may go with the unref.
        const unsigned uInterface = *reinterpret_cast<unsigned*>(pdata->data);
        g_object_unref(pdata);
        auto it = mapClaims.find(uInterface);
        int iError = 0;
        if (uInterface != 0)
        {
            // The configuration has the one interface, number 0.
            iError = ENOENT;
        }
        else if (a_blClaim && it != mapClaims.end() && it->second != a_pclient)
        {
            iError = EBUSY;
        }
        else if (a_blClaim)
        {
            mapClaims[uInterface] = a_pclient;
        }
        else if (it == mapClaims.end() || it->second != a_pclient)
        {
            iError = EINVAL;
        }
        else
        {
            mapClaims.erase(it);
        }
        // iError is a positive errno, handed over together with -1 in the manner of a failed
        // ioctl.
        umockdev_ioctl_client_complete(a_pclient, iError ? -1 : 0, iError);
    }

    // Bytes a file wrote on a bulk OUT endpoint.
    void Out(UMockdevIoctlClient* a_pclient, uint8_t a_u8Endpoint, std::vector<uint8_t> a_vu8)
    {
        if (a_u8Endpoint == EP_LOCK_OUT)
        {
            // Requests may come in pieces: each whole task text gets its reply.
            std::string& strText = mapLockText[a_pclient];
            strText.append(a_vu8.begin(), a_vu8.end());
            static const char s_szEnd[] = "</task>";
            // From "<task>a</task> <task>b" the first task is answered and "<task>b" stays until
            // its end arrives in a later transfer.
            for (size_t sizetEnd; (sizetEnd = strText.find(s_szEnd)) != std::string::npos;)
            {
                // sizeof counts the terminating zero, hence the - 1: the request includes the
                // whole end tag.
                const std::string strRequest = strText.substr(0, sizetEnd + sizeof s_szEnd - 1);
                strText.erase(0, strRequest.size());
                // Drops white space between tasks. If nothing else is left the search gives npos,
                // and erasing that many characters empties the text.
                strText.erase(0, strText.find_first_not_of(" \t\r\n"));
                const std::string strReply = plockside->Answer(a_pclient, strRequest);
                // No reply means nothing is queued, and a read of this file on the lock pipe goes
                // on waiting.
                if (!strReply.empty())
                {
                    mapLockReplies[a_pclient].emplace_back(strReply.begin(), strReply.end());
                }
            }
            return;
        }
        if (a_u8Endpoint == EP_API_OUT && iApiFd >= 0)
        {
            // Only queued here: the handler thread must not block on a slow socket, so ApiThread()
            // does the sending.
            strApiOut.append(a_vu8.begin(), a_vu8.end());
            const uint64_t u64 = 1;
            [[maybe_unused]] ssize_t ssz = write(iApiWake, &u64, sizeof u64);
            return;
        }
        // A test can tell its own data coming back from an echo in its own buffer: 01 02 03 on
        // 0x02 is read as 03 02 01 on 0x81. API bytes sent while no socket is attached come back
        // on 0x83 in the same way.
        std::reverse(a_vu8.begin(), a_vu8.end());
        mapInData[a_u8Endpoint == EP_BULK_OUT ? EP_BULK_IN : static_cast<uint8_t>(a_u8Endpoint | 0x80)].push_back(
            std::move(a_vu8));
    }

    // Carries the API pipes' bytes between the handler and the socket.
    void ApiThread()
    {
        std::vector<uint8_t> vu8(65536);
        for (;;)
        {
            // The wait has no time-out, so new output and the stop request both have to come
            // through the eventfd.
            pollfd apfd[2] = {{iApiFd, POLLIN, 0}, {iApiWake, POLLIN, 0}};
            if (poll(apfd, 2, -1) < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                return;
            }
            if (apfd[1].revents & POLLIN)
            {
                uint64_t u64 = 0;
                // Reading resets the counter, so several writes may give one wake-up. It comes
                // before the swap: bytes queued after the swap raise the counter again and are not
                // left behind.
                [[maybe_unused]] ssize_t sszWake = read(iApiWake, &u64, sizeof u64);
                std::string strOut;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (blApiStop)
                    {
                        return;
                    }
                    // Taken out in one go so that the sends below run without the mutex; one that
                    // blocks then holds up neither the handler nor the test.
                    strOut.swap(strApiOut);
                }
                for (size_t sizetSent = 0; sizetSent < strOut.size();)
                {
                    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and end the test
                    // process. The socket may take less than offered, hence the loop.
                    const ssize_t ssz = send(iApiFd, strOut.data() + sizetSent, strOut.size() - sizetSent, MSG_NOSIGNAL);
                    if (ssz <= 0)
                    {
                        return; // the other end went away
                    }
                    sizetSent += static_cast<size_t>(ssz);
                }
            }
            // A hang-up or an error is also left to recv: it delivers what is still there, then
            // returns 0 or less and ends the thread.
            if (apfd[0].revents & (POLLIN | POLLHUP | POLLERR))
            {
                const ssize_t ssz = recv(iApiFd, vu8.data(), vu8.size(), 0);
                if (ssz <= 0)
                {
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex);
                // What one recv brought becomes one chunk, at most 65536 bytes.
                mapInData[EP_INTERRUPT].emplace_back(vu8.begin(), vu8.begin() + ssz);
                AnswerPendingIns();
                // OnIoctl() isn't involved here, so the node must be made writable from this
                // thread for the client to wake up and reap.
                SetReady(!dqDone.empty());
            }
        }
    }

    // Ends the carrying of the API pipes (not under the mutex: the thread takes it).
    void StopApi()
    {
        if (threadApi.joinable())
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Set before the wake-up, so the thread finds it when the eventfd brings it to the
                // check.
                blApiStop = true;
            }
            const uint64_t u64 = 1;
            [[maybe_unused]] ssize_t ssz = write(iApiWake, &u64, sizeof u64);
            threadApi.join();
        }
        // The descriptors are closed after the join: closed earlier, their numbers could be reused
        // while the thread still polls them.
        std::lock_guard<std::mutex> lock(mutex);
        for (int* piFd : {&iApiFd, &iApiWake})
        {
            if (*piFd >= 0)
            {
                close(*piFd);
                *piFd = -1;
            }
        }
        blApiStop = false;
        strApiOut.clear();
        mapInData.erase(EP_INTERRUPT); // a new carrying starts with nothing waiting
    }

    // Takes over a transfer and succeeds for any known endpoint; how the transfer itself went is
    // told when it is reaped.
    void Submit(UMockdevIoctlClient* a_pclient, UMockdevIoctlData* a_parg)
    {
        Urb urb;
        urb.pclient = a_pclient;
        // The argument is the client's pointer to its urb. The bare value is kept because a later
        // DISCARDURB names the transfer by it.
        urb.ulAddress = *reinterpret_cast<unsigned long*>(a_parg->data);
        urb.purb = Resolve(a_parg, 0, sizeof(struct usbdevfs_urb));
        const auto* pusburb = reinterpret_cast<const struct usbdevfs_urb*>(urb.purb->data);
        urb.u8Type = pusburb->type;
        urb.u8Endpoint = pusburb->endpoint;
        // A transfer of length zero has no buffer to fetch, and pbuf stays null.
        if (pusburb->buffer_length > 0)
        {
            urb.pbuf = Resolve(urb.purb, offsetof(struct usbdevfs_urb, buffer),
                               static_cast<size_t>(pusburb->buffer_length));
        }
        const TqvUsbEmuSpec& spec = pscanner->m_spec;
        const bool blBulk = urb.u8Type == USBDEVFS_URB_TYPE_BULK;
        bool blAnswered = true;
        if (urb.u8Type == USBDEVFS_URB_TYPE_CONTROL && urb.u8Endpoint == 0)
        {
            AnswerControl(urb);
        }
        else if (blBulk && (urb.u8Endpoint == EP_BULK_OUT || (urb.u8Endpoint == EP_API_OUT && spec.blApiPipes) ||
                            (urb.u8Endpoint == EP_LOCK_OUT && spec.blLockPipes)))
        {
            // Without a buffer both ends of the range are null, which makes an empty vector.
            Out(a_pclient, urb.u8Endpoint,
                std::vector<uint8_t>(urb.pbuf ? urb.pbuf->data : nullptr,
                                     urb.pbuf ? urb.pbuf->data + urb.pbuf->data_len : nullptr));
            // OUT transfers are taken whole at once, whatever their length.
            urb.iActual = pusburb->buffer_length;
        }
        else if ((blBulk && (urb.u8Endpoint == EP_BULK_IN || (urb.u8Endpoint == EP_INTERRUPT && spec.blApiPipes) ||
                             (urb.u8Endpoint == EP_LOCK_IN && spec.blLockPipes))) ||
                 (urb.u8Type == USBDEVFS_URB_TYPE_INTERRUPT && urb.u8Endpoint == EP_INTERRUPT && !spec.blApiPipes))
        {
            // Kept even if data is waiting already: AnswerPendingIns() below then serves it in its
            // turn, behind older reads of the same endpoint.
            blAnswered = false;
        }
        else
        {
            // Unknown endpoint, or one with the wrong transfer type: the submission itself fails.
            // The record was never queued, so its references have to be dropped here.
            FreeUrb(urb);
            umockdev_ioctl_client_complete(a_pclient, -1, ENOENT);
            return;
        }
        (blAnswered ? dqDone : dqPending).push_back(urb);
        // Needed after an OUT too: what it sent back or the lock side's reply may end a read that
        // is already waiting.
        AnswerPendingIns();
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
    }

    // Hands the file its oldest finished transfer, writing reply, status and length into the
    // client's memory. Transfers of other files are passed over.
    void Reap(UMockdevIoctlClient* a_pclient, UMockdevIoctlData* a_parg)
    {
        auto it = std::find_if(dqDone.begin(), dqDone.end(), [&](const Urb& u) { return u.pclient == a_pclient; });
        if (it == dqDone.end())
        {
            // After an unplug the client still collects all its finished transfers; ENODEV comes
            // when none is left.
            umockdev_ioctl_client_complete(a_pclient, -1, blUnplugged ? ENODEV : EAGAIN);
            return;
        }
        Urb urb = *it;
        dqDone.erase(it);
        if (!urb.vu8Reply.empty())
        {
            // A control reply goes behind the 8-byte setup packet, which shares the buffer; other
            // data starts at 0.
            umockdev_ioctl_data_update(urb.pbuf, urb.u8Type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0,
                                       urb.vu8Reply.data(), static_cast<int>(urb.vu8Reply.size()));
        }
        Put<int>(urb.purb, offsetof(struct usbdevfs_urb, status), urb.iStatus);
        Put<int>(urb.purb, offsetof(struct usbdevfs_urb, actual_length), urb.iActual);
        UMockdevIoctlData* pptr = Resolve(a_parg, 0, sizeof(void*));
        // The client gets back the address of its own urb, by which it finds the transfer it
        // belongs to.
        umockdev_ioctl_data_set_ptr(pptr, 0, urb.purb);
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
        g_object_unref(pptr);
        FreeUrb(urb);
    }

    // The file is compared as well as the address, since two processes may have urbs at the same
    // address. A transfer that has already finished is not found and gives EINVAL; it is reaped
    // with its real result.
    void Discard(UMockdevIoctlClient* a_pclient, UMockdevIoctlData* a_parg)
    {
        const unsigned long ulAddress = *reinterpret_cast<unsigned long*>(a_parg->data);
        auto it = std::find_if(dqPending.begin(), dqPending.end(), [&](const Urb& u)
                               { return u.pclient == a_pclient && u.ulAddress == ulAddress; });
        if (it == dqPending.end())
        {
            umockdev_ioctl_client_complete(a_pclient, -1, EINVAL);
            return;
        }
        // A cancelled transfer is not dropped: the client counts on reaping it before it frees the
        // memory.
        it->iStatus = -ENOENT;
        it->iActual = 0;
        dqDone.push_back(*it);
        dqPending.erase(it);
        umockdev_ioctl_client_complete(a_pclient, 0, 0);
    }

    // Every usbfs request of every open file comes through here, one at a time under the mutex.
    // TRUE tells umockdev the request is dealt with, so each path has to complete the client
    // exactly once.
    gboolean OnIoctl(UMockdevIoctlClient* a_pclient)
    {
        const unsigned long ulRequest = umockdev_ioctl_client_get_request(a_pclient);
        UMockdevIoctlData* parg = umockdev_ioctl_client_get_arg(a_pclient);
        std::lock_guard<std::mutex> lock(mutex);
        ++uIoctls;
        // Reaping is let through after an unplug so that the ended transfers can be collected.
        if (blUnplugged && ulRequest != USBDEVFS_REAPURBNDELAY)
        {
            umockdev_ioctl_client_complete(a_pclient, -1, ENODEV);
            return TRUE;
        }
        switch (ulRequest)
        {
            case USBDEVFS_GET_CAPABILITIES:
            {
                UMockdevIoctlData* pdata = Resolve(parg, 0, sizeof(uint32_t));
                // REAP_AFTER_DISCONNECT announces what Reap() does after an unplug: finished
                // transfers first, ENODEV after them.
                Put<uint32_t>(pdata, 0,
                              USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT);
                umockdev_ioctl_client_complete(a_pclient, 0, 0);
                g_object_unref(pdata);
                break;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_DISCONNECT_CLAIM: // a claim that first unbinds a kernel driver (there is none)
                ClaimOrRelease(a_pclient, parg, true);
                break;
            case USBDEVFS_RELEASEINTERFACE: ClaimOrRelease(a_pclient, parg, false); break;
            // ENODATA says that no kernel driver is bound to the interface.
            case USBDEVFS_GETDRIVER: umockdev_ioctl_client_complete(a_pclient, -1, ENODATA); break;
            // Accepted without effect: waiting transfers, queued data and claims stay as they are.
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
            case USBDEVFS_RESET: umockdev_ioctl_client_complete(a_pclient, 0, 0); break;
            case USBDEVFS_SUBMITURB: Submit(a_pclient, parg); break;
            case USBDEVFS_REAPURBNDELAY: Reap(a_pclient, parg); break;
            case USBDEVFS_DISCARDURB: Discard(a_pclient, parg); break;
            default: umockdev_ioctl_client_complete(a_pclient, -1, ENOTTY);
        }
        // Covers submit, reap and discard together, which is why those methods don't call it
        // themselves.
        SetReady(!dqDone.empty());
        return TRUE;
    }

    static gboolean OnIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* a_pclient, gpointer a_pv)
    {
        return static_cast<State*>(a_pv)->OnIoctl(a_pclient);
    }

    // Counts opens; OnVanished() doesn't count down.
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer a_pv)
    {
        auto* pstate = static_cast<State*>(a_pv);
        std::lock_guard<std::mutex> lock(pstate->mutex);
        ++pstate->uClients;
    }

    // A file closed (or its process ended): its URBs go and its claims end.
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* a_pclient, gpointer a_pv)
    {
        auto* pstate = static_cast<State*>(a_pv);
        std::lock_guard<std::mutex> lock(pstate->mutex);
        // Finished transfers go as well, since nobody is left to reap them and they would keep the
        // node writable for the other files.
        for (auto* pdq : {&pstate->dqPending, &pstate->dqDone})
        {
            for (auto it = pdq->begin(); it != pdq->end();)
            {
                if (it->pclient == a_pclient)
                {
                    FreeUrb(*it);
                    it = pdq->erase(it);
                }
                else
                {
                    ++it;
                }
            }
        }
        for (auto it = pstate->mapClaims.begin(); it != pstate->mapClaims.end();)
        {
            it = it->second == a_pclient ? pstate->mapClaims.erase(it) : std::next(it);
        }
        // A client that goes away (its process ended) gives the scanner's
        // lock back, as a computer that goes away does.
        if (pstate->plockside)
        {
            pstate->plockside->Gone(a_pclient);
        }
        pstate->mapLockText.erase(a_pclient);
        pstate->mapLockReplies.erase(a_pclient);
        pstate->SetReady(!pstate->dqDone.empty());
    }
};

namespace
{
// The device in umockdev's text form; the "N:" line makes the /dev node.
std::string DeviceText(const TqvUsbEmuScanner& a_scanner, const std::vector<uint8_t>& a_vu8Descriptors)
{
    const TqvUsbEmuSpec& spec = a_scanner.Spec();
    char ac[2048];
    std::string strHex;
    for (uint8_t u8 : a_vu8Descriptors)
    {
        // The buffer serves for the hex digits first and for the device's text afterwards.
        snprintf(ac, sizeof ac, "%02x", u8);
        strHex += ac;
    }
    // 1024 gives 5000 Mbit/s, 512 gives 480 and 64 gives 12.
    const char* szSpeed = spec.u16BulkPacket >= 1024 ? "5000" : spec.u16BulkPacket >= 512 ? "480" : "12";
    // "\\n" puts a backslash and an n into the text, umockdev's way to write a newline inside a
    // value; the plain "\n" ends the line. The offsets 4 and 5 cut "/sys" and "/dev/" off the
    // paths. The minor number is the address less one, so address 2 on this bus is 189:1.
    snprintf(ac, sizeof ac,
             "P: %s\n"
             "N: %s\n"
             "E: DEVNAME=/dev/%s\n"
             "E: DEVTYPE=usb_device\n"
             "E: DRIVER=usb\n"
             "E: PRODUCT=%x/%x/%x\n"
             "E: TYPE=0/0/0\n"
             "E: BUSNUM=001\n"
             "E: DEVNUM=%03u\n"
             "E: MAJOR=189\n"
             "E: MINOR=%u\n"
             "E: SUBSYSTEM=usb\n"
             "A: idVendor=%04x\\n\n"
             "A: idProduct=%04x\\n\n"
             "A: bcdDevice=%04x\\n\n"
             "A: manufacturer=%s\\n\n"
             "A: product=%s\\n\n"
             "%s%s%s"
             "A: busnum=1\\n\n"
             "A: devnum=%u\\n\n"
             "A: speed=%s\\n\n"
             "A: bNumConfigurations=1\\n\n"
             "A: bConfigurationValue=1\\n\n"
             "A: bNumInterfaces= 1\\n\n"
             "A: dev=189:%u\\n\n",
             a_scanner.SysPath().c_str() + 4, a_scanner.DevNode().c_str() + 5, a_scanner.DevNode().c_str() + 5,
             spec.u16Vid, spec.u16Pid, spec.u16Revision, a_scanner.Address(), a_scanner.Address() - 1, spec.u16Vid,
             spec.u16Pid, spec.u16Revision, spec.strManufacturer.c_str(), spec.strProduct.c_str(),
             spec.strSerial.empty() ? "" : "A: serial=", spec.strSerial.c_str(),
             spec.strSerial.empty() ? "" : "\\n\n", a_scanner.Address(), szSpeed, a_scanner.Address() - 1);
    // Appended outside the fixed buffer, so the length of the hex text doesn't count against its
    // 2048 bytes.
    return std::string(ac) + "H: descriptors=" + strHex + "\n";
}
} // namespace

// Adds the device, swaps its node for a FIFO, then attaches the handler. Each step needs the one
// before. A failure aborts, as no test could go on without its device.
TqvUsbEmuScanner::TqvUsbEmuScanner(void* a_ptestbed, const TqvUsbEmuSpec& a_spec, uint32_t a_u32Port,
                                   uint32_t a_u32Address)
    : m_ptestbed(a_ptestbed), m_spec(a_spec), m_u32Port(a_u32Port), m_u32Address(a_u32Address),
      m_pstate(new State)
{
    char ac[128];
    snprintf(ac, sizeof ac, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%u", m_u32Port);
    m_strSysPath = ac;
    snprintf(ac, sizeof ac, "/dev/bus/usb/001/%03u", m_u32Address);
    m_strDevNode = ac;
    m_pstate->pscanner = this;
    // Has to come before DeviceText(), which puts these bytes into the sysfs entry.
    m_pstate->vu8Descriptors = Descriptors(m_spec);
    if (m_spec.blLockPipes)
    {
        m_pstate->plockside = std::make_unique<TqvUsbEmuLockSide>(m_spec.u16Vid, m_spec.u16Pid);
    }

    GError* perror = nullptr;
    if (!umockdev_testbed_add_from_string(Testbed(m_ptestbed), DeviceText(*this, m_pstate->vu8Descriptors).c_str(),
                                          &perror))
    {
        fprintf(stderr, "[usbemu] add_from_string: %s\n", perror->message);
        abort();
    }
    gchar* szRoot = umockdev_testbed_get_root_dir(Testbed(m_ptestbed));
    // The node is reached by its real path below the testbed's root, so this works whether or not
    // the process has umockdev preloaded.
    std::string strNode = std::string(szRoot) + m_strDevNode;
    g_free(szRoot);
    // Opened for reading and writing, the FIFO always has both ends: the open doesn't wait for a
    // peer and writes don't raise SIGPIPE. O_NONBLOCK is what lets the loops in SetReady() end.
    if (unlink(strNode.c_str()) != 0 || mkfifo(strNode.c_str(), 0666) != 0 ||
        (m_pstate->iFifo = open(strNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
    {
        fprintf(stderr, "[usbemu] node %s: %s\n", strNode.c_str(), strerror(errno));
        abort();
    }
    fcntl(m_pstate->iFifo, F_SETPIPE_SZ, 4096);
    // Nothing can be reaped yet, so the node starts out not writable.
    m_pstate->SetReady(false);
    m_pstate->phandler = umockdev_ioctl_base_new();
    // The callbacks get the bare state pointer and are connected before the handler is attached,
    // so no client can arrive without them.
    g_signal_connect(m_pstate->phandler, "handle-ioctl", G_CALLBACK(State::OnIoctlThunk), m_pstate.get());
    g_signal_connect(m_pstate->phandler, "client-connected", G_CALLBACK(State::OnConnected), m_pstate.get());
    g_signal_connect(m_pstate->phandler, "client-vanished", G_CALLBACK(State::OnVanished), m_pstate.get());
    if (!umockdev_testbed_attach_ioctl(Testbed(m_ptestbed), m_strDevNode.c_str(), m_pstate->phandler, &perror))
    {
        fprintf(stderr, "[usbemu] attach_ioctl: %s\n", perror->message);
        abort();
    }
}

TqvUsbEmuScanner::~TqvUsbEmuScanner()
{
    // First, and without the mutex: the API thread works on the state and must be over before
    // anything is freed.
    m_pstate->StopApi();
    // Detaching stops new opens only: files already open are still served, so
    // the callbacks are cut before the state goes.
    umockdev_testbed_detach_ioctl(Testbed(m_ptestbed), m_strDevNode.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(m_pstate->phandler, m_pstate.get());
    // Waits for a callback that is still working on the state, then drops the references of
    // transfers nobody reaped.
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    for (auto* pdq : {&m_pstate->dqPending, &m_pstate->dqDone})
    {
        for (auto& urb : *pdq)
        {
            State::FreeUrb(urb);
        }
    }
    if (m_pstate->iFifo >= 0)
    {
        close(m_pstate->iFifo);
    }
    g_object_unref(m_pstate->phandler);
}

void TqvUsbEmuScanner::PressButton()
{
    SendInterrupt({0x01});
}

// Without a waiting read the report stays queued for the next one. On a scanner with API pipes
// 0x83 is bulk, and reports are not delivered.
void TqvUsbEmuScanner::SendInterrupt(const std::vector<uint8_t>& a_vu8)
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->dqInterrupts.push_back(a_vu8);
    m_pstate->AnswerPendingIns();
    m_pstate->SetReady(!m_pstate->dqDone.empty());
}

// Ends the oldest waiting read on 0x81 at once, or else the next one submitted. Two calls with no
// read in between make one stall, as it is a flag and not a count.
void TqvUsbEmuScanner::StallBulkIn()
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    m_pstate->blStallBulkIn = true;
    m_pstate->AnswerPendingIns();
    m_pstate->SetReady(!m_pstate->dqDone.empty());
}

// Replaces the socket carried so far; a negative descriptor just ends the carrying, and API bytes
// are then sent back reversed again.
void TqvUsbEmuScanner::ServeApi(int a_iFd)
{
    m_pstate->StopApi();
    if (a_iFd < 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    // A duplicate, so the caller keeps its own descriptor and may close it; close-on-exec keeps it
    // out of child processes.
    m_pstate->iApiFd = fcntl(a_iFd, F_DUPFD_CLOEXEC, 0);
    m_pstate->iApiWake = eventfd(0, EFD_CLOEXEC);
    if (m_pstate->iApiFd < 0 || m_pstate->iApiWake < 0)
    {
        fprintf(stderr, "[usbemu] ServeApi: %s\n", strerror(errno));
        abort();
    }
    // Started with the mutex held and the descriptors set; the thread waits if it needs the mutex
    // before this returns. It uses the bare state pointer, which StopApi() in the destructor makes
    // good by joining it.
    m_pstate->threadApi = std::thread([pstate = m_pstate.get()] { pstate->ApiThread(); });
}

// Null on a scanner without lock pipes. The scanner keeps ownership.
TqvUsbEmuLockSide* TqvUsbEmuScanner::LockSide()
{
    return m_pstate->plockside.get();
}

// With both kinds of extra pipes 0x84 gives 5, with the lock pipes alone 4; an address the scanner
// doesn't have gives -1.
int TqvUsbEmuScanner::Pipe(uint8_t a_u8Endpoint) const
{
    const std::vector<Endpoint> vendpoint = Endpoints(m_spec);
    for (size_t i = 0; i < vendpoint.size(); ++i)
    {
        if (vendpoint[i].u8Address == a_u8Endpoint)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Counts each request, the failed ones and the fruitless reaps included.
unsigned TqvUsbEmuScanner::Ioctls()
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    return m_pstate->uIoctls;
}

// All opens so far, not the files open now.
unsigned TqvUsbEmuScanner::Clients()
{
    std::lock_guard<std::mutex> lock(m_pstate->mutex);
    return m_pstate->uClients;
}

void TqvUsbEmuScanner::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(m_pstate->mutex);
        m_pstate->blUnplugged = true;
        for (auto& urb : m_pstate->dqPending)
        {
            // Waiting reads are ended, not dropped, so the client reaps them with an error and
            // then meets ENODEV.
            urb.iStatus = -ESHUTDOWN;
            m_pstate->dqDone.push_back(urb);
        }
        m_pstate->dqPending.clear();
        m_pstate->SetReady(!m_pstate->dqDone.empty());
    }
    // Sent while the sysfs entry still exists, because the event is about that device; the removal
    // follows. The mutex is released by now, so clients can be served meanwhile.
    umockdev_testbed_uevent(Testbed(m_ptestbed), m_strSysPath.c_str(), "remove");
    umockdev_testbed_remove_device(Testbed(m_ptestbed), m_strSysPath.c_str());
}

TqvUsbBench::TqvUsbBench()
{
    UMockdevTestbed* ptestbed = umockdev_testbed_new();
    m_ptestbed = ptestbed;
    gchar* szRoot = umockdev_testbed_get_root_dir(ptestbed);
    m_strRoot = szRoot;
    g_free(szRoot);
}

TqvUsbBench::~TqvUsbBench()
{
    // The scanners' destructors detach from the testbed, so they have to go before it does.
    m_vpscanner.clear();
    g_object_unref(Testbed(m_ptestbed));
}

// True if this process itself was started with umockdev's preload library and so sees the emulated
// devices; otherwise a child with ChildEnv() is needed.
bool TqvUsbBench::InProcess()
{
    const char* szPreload = getenv("LD_PRELOAD");
    return szPreload && strstr(szPreload, "libumockdev-preload");
}

// The bench owns the scanner; the pointer stays valid until the bench goes, even after Unplug() or
// further plugging.
TqvUsbEmuScanner* TqvUsbBench::Plug(const TqvUsbEmuSpec& a_spec)
{
    uint32_t u32Port = a_spec.u32Port;
    if (u32Port == 0)
    {
        u32Port = m_u32NextPort++;
    }
    // Keeps automatic ports clear of chosen ones: after a scanner on port 5 the next automatic one
    // is at least 6.
    m_u32NextPort = std::max(m_u32NextPort, u32Port + 1);
    // The address is new each time, also on a port used before, as with a real device plugged in
    // again.
    m_vpscanner.emplace_back(new TqvUsbEmuScanner(m_ptestbed, a_spec, u32Port, m_u32NextAddress++));
    return m_vpscanner.back().get();
}

void TqvUsbBench::Unplug(TqvUsbEmuScanner* a_pscanner)
{
    // The object stays until the bench goes: files still open on the node
    // keep getting ENODEV from its handler, as from the kernel.
    for (auto& pscanner : m_vpscanner)
    {
        // A second unplug of the same scanner, or a pointer the bench doesn't know, does nothing.
        if (pscanner.get() == a_pscanner && !pscanner->m_blGone)
        {
            pscanner->m_blGone = true;
            a_pscanner->Unplug();
        }
    }
}

// Whole milliseconds, rounded down; the steady clock doesn't jump when the system time is set.
long TqvMsSince(std::chrono::steady_clock::time_point a_tp)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - a_tp).count());
}

std::string TqvUsbEmuScanner::FileName(int a_iPipe) const
{
    char sz[48];
    // Bus and address make one number: bus 1, address 2 gives 1002.
    OsPlatUsbFileName(Bus() * 1000 + Address(), sz, sizeof sz);
    // A negative pipe asks for the device's own name; otherwise a backslash and the pipe index are
    // added, with the index as Pipe() counts it.
    return a_iPipe < 0 ? std::string(sz) : std::string(sz) + "\\" + std::to_string(a_iPipe);
}

// The same scanner on the same port under a new address, as a new object. The old one lives on in
// the bench, so reading its spec after the unplug is fine.
TqvUsbEmuScanner* TqvUsbBench::Replug(TqvUsbEmuScanner* a_pscanner)
{
    Unplug(a_pscanner);
    TqvUsbEmuSpec spec = a_pscanner->Spec();
    // Set explicitly, because a spec that left the port at 0 would be given a new one by Plug().
    spec.u32Port = a_pscanner->Port();
    return Plug(spec);
}

// What a child process needs to see the bench's devices: the preload library and the root
// directory of this testbed.
std::vector<std::string> TqvUsbBench::ChildEnv() const
{
    return {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + m_strRoot};
}
