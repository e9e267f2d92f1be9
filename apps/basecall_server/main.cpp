// quarro_basecall_server: calls reads for any number of clients over
// ZeroMQ.

#include "apps/basecall_server/ServerMain.h"
#include "common/logger/LoggerGroup.h"

int main(int argc, char** argv) {
    try {
        Common::logging::LoggerGroup::getInstance();
    } catch (...) {
        return -1;
    }
    return Quarro::ServerMain(argc, argv);
}
