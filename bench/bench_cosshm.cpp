// The shared-memory channel (a two-way COsSocket of rings) against a Unix
// stream socket pair: one writer thread sends fixed-size records, the other
// end reads every byte. Records/s and bytes/s per direction (the creating
// end writing, then the connecting end writing), for small and large records.
// The CPU column is the time of the whole process, both threads.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossocket.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Each iteration starts a writer thread that sends this many records while the benchmark thread
// reads, and ends when all bytes are in and the writer is joined. Both transports therefore carry
// the same cost of starting a thread, spread over the records. The shared-memory side needs
// Services first and then a ShmPair; if either fails, the benchmark is skipped with an error.
constexpr int s_iRecords = 256;

// The services once per program, in a folder of their own.
bool Services()
{
    // The initializer runs on the first call only. Later calls return the stored result, so a
    // failed start is not tried again.
    static const bool s_blStarted = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char szDir[] = "/tmp/tqvbenchshmXXXXXX";
        if (!mkdtemp(szDir))
        {
            return false;
        }
        // Set before the start so that the services can find it; setenv copies the text, so szDir
        // may go out of scope.
        setenv("TQV_APPDATADIR", szDir, 1);
        return OsServicesStart(nullptr) == OS_STS_SUCCESS;
    }();
    return s_blStarted;
}

// Joins two COsSocket ends in one process: create, ask for the name, then connect and accept at
// the same time. blOk is true only if every step succeeded, and callers must check it before using
// either end.
struct ShmPair
{
    ShmPair()
    {
        blOk = creator.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHMDUPLEX, "bench") == OS_STS_SUCCESS;
        // The channel is created as "0", so the connecting end has to ask for the name to use.
        char szPort[1100] = {};
        blOk = blOk && creator.GetName(nullptr, 0, szPort, sizeof(szPort)) == OS_STS_SUCCESS;
        // Connecting and accepting each may wait for the other end, so they run on separate
        // threads.
        std::thread thread([&] {
            blConnected = connector.Connect(OS_SOCKET_HOST_SHAREDMEMORY, szPort, "bench", 0, 0, 5000, true) ==
                          OS_STS_SUCCESS;
        });
        // Not called if an earlier step failed; the thread is started and joined all the same.
        blOk = blOk && creator.Accept(5000, nullptr, nullptr) == OS_STS_SUCCESS;
        thread.join();
        // The thread writes only blConnected and the constructor only blOk. Reading blConnected
        // after the join keeps the two from racing.
        blOk = blOk && blConnected;
    }
    ~ShmPair()
    {
        connector.Close(false);
        creator.Close(false);
    }
    COsSocket creator;
    COsSocket connector;
    bool blOk = false;
    bool blConnected = false;
};

void BM_ShmChannel(benchmark::State& a_state)
{
    const uint32_t u32Size = static_cast<uint32_t>(a_state.range(0));
    if (!Services())
    {
        a_state.SkipWithError("services did not start");
        return;
    }
    ShmPair shmpair;
    if (!shmpair.blOk)
    {
        a_state.SkipWithError("no channel");
        return;
    }
    COsSocket* possocketWriter = a_state.range(1) == 0 ? &shmpair.creator : &shmpair.connector;
    COsSocket* possocketReader = a_state.range(1) == 0 ? &shmpair.connector : &shmpair.creator;
    std::vector<uint8_t> vu8Out(u32Size, 0x5a);
    std::vector<uint8_t> vu8In(u32Size);
    // In 64 bits: 65,536 * 256 is 16,777,216 bytes per iteration, and 64 * 256 is 16,384.
    const uint64_t u64Total = static_cast<uint64_t>(u32Size) * s_iRecords;
    for (auto _ : a_state)
    {
        bool blWritten = true;
        std::thread thread([&] {
            for (int i = 0; i < s_iRecords; ++i)
            {
                uint32_t u32Written = 0;
                // After one failed write the remaining records are skipped, and the failure stays
                // in blWritten.
                blWritten = blWritten && possocketWriter->Write(vu8Out.data(), u32Size, &u32Written, -1, 0) ==
                                             OS_STS_SUCCESS;
            }
        });
        // Counts bytes, not records, since a read may return less than a whole record.
        for (uint64_t u64Have = 0; u64Have < u64Total;)
        {
            uint32_t u32Read = 0;
            if (possocketReader->Read(vu8In.data(), u32Size, &u32Read, 5000, OS_SOCKETWAIT_READ, nullptr, nullptr,
                                      false) != OS_STS_SUCCESS)
            {
                a_state.SkipWithError("read failed");
                break;
            }
            u64Have += u32Read;
        }
        // Needed before blWritten is read, and before thread goes out of scope, as destroying a
        // joinable thread ends the program.
        thread.join();
        if (!blWritten)
        {
            a_state.SkipWithError("write failed");
            break;
        }
    }
    a_state.SetItemsProcessed(a_state.iterations() * s_iRecords);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * u64Total));
}

void BM_UnixSocketPair(benchmark::State& a_state)
{
    const uint32_t u32Size = static_cast<uint32_t>(a_state.range(0));
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFd) != 0)
    {
        a_state.SkipWithError("no socket pair");
        return;
    }
    // Both ends of the pair can send and receive. Direction 0 writes to aiFd[0] and reads from
    // aiFd[1]; direction 1 swaps them.
    int iWriter = aiFd[a_state.range(1)];
    int iReader = aiFd[1 - a_state.range(1)];
    std::vector<uint8_t> vu8Out(u32Size, 0x5a);
    std::vector<uint8_t> vu8In(u32Size);
    const uint64_t u64Total = static_cast<uint64_t>(u32Size) * s_iRecords;
    for (auto _ : a_state)
    {
        std::thread thread([&] {
            for (int i = 0; i < s_iRecords; ++i)
            {
                // A stream write may take only part of a record, so the rest is sent from where it
                // stopped.
                for (uint32_t u32Sent = 0; u32Sent < u32Size;)
                {
                    ssize_t ss = write(iWriter, vu8Out.data() + u32Sent, u32Size - u32Sent);
                    if (ss <= 0)
                    {
                        return;
                    }
                    u32Sent += static_cast<uint32_t>(ss);
                }
            }
        });
        for (uint64_t u64Have = 0; u64Have < u64Total;)
        {
            ssize_t ss = read(iReader, vu8In.data(), u32Size);
            if (ss <= 0)
            {
                a_state.SkipWithError("read failed");
                break;
            }
            u64Have += static_cast<uint64_t>(ss);
        }
        thread.join();
    }
    // Closed only here, after the last writer thread was joined.
    close(aiFd[0]);
    close(aiFd[1]);
    a_state.SetItemsProcessed(a_state.iterations() * s_iRecords);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * u64Total));
}
} // namespace

// Arguments: record size, direction (0: the creating end writes, 1: the connecting end).
BENCHMARK(BM_ShmChannel)->ArgsProduct({{64, 65536}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
// Two sizes times two directions give four runs.
BENCHMARK(BM_UnixSocketPair)->ArgsProduct({{64, 65536}, {0, 1}})->UseRealTime()->MeasureProcessCPUTime();
