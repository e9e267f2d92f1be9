// quarro_basecaller: basecalls the reads of fast5 and raw read files.

#include "apps/basecaller/BasecallerMain.h"
#include "common/logger/LoggerGroup.h"

int main(int argc, char** argv) {
    try {
        Common::logging::LoggerGroup::getInstance();
    } catch (...) {
        return -1;
    }
    return Quarro::BasecallerMain(argc, argv);
}
