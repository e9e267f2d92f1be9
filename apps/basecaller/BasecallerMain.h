#pragma once
// The start-up of quarro_basecaller: options, informational requests, data
// path, mode and configuration, save path, logging, the start-up record and
// one run. Returns the exit code: 0 on success, -1 on failure.

namespace Quarro {

// The version line of the help and version requests, on standard output.
void PrintVersionBanner();

// Never lets an exception escape.
int BasecallerMain(int argc, const char* const* argv);

}  // namespace Quarro
