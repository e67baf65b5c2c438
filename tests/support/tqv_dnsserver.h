// A DNS server of the tests on loopback (python3), through which the
// resolver's queries go while the object lives; the machine's own resolver
// and real names are never asked. Its names: "scan.test" answers a CNAME and
// then the A record 10.1.2.3 of its target, "plain.test" the A record
// 10.9.8.7 (whose reverse name is "plain.test"), "cname.test" only a CNAME;
// every other name is unknown.
#pragma once

#include "tqv_child.h"
#include "tqv_testenv.h"

#include <memory>

class TqvDnsServer
{
public:
    TqvDnsServer();
    ~TqvDnsServer();
    TqvDnsServer(const TqvDnsServer&) = delete;
    TqvDnsServer& operator=(const TqvDnsServer&) = delete;

    // Starts the server and points the queries at it; false when it did not start.
    bool Start();

private:
    TqvTempDir m_tempdir;
    std::unique_ptr<TqvChild> m_pchild;
};
