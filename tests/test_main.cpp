#include <gtest/gtest.h>

#include "support/secret_scan.h"
#include "support/shared_server.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every log line of every test program is searched for the secrets the
    // tests register.
    qv::test::install_secret_scan();
    int status = RUN_ALL_TESTS();
    qv::test::stop_shared_servers();
    return status;
}
