#pragma once
// The start-up of quarro_basecaller_1d2: options, informational requests,
// data path, mode, save path, logging, the settings record and one run.
// Returns the exit code: 0 on success, -1 on failure.

namespace Quarro {

// The version line of the help and version requests, on standard output.
void Print1D2VersionBanner();

// Never lets an exception escape.
int Basecaller1D2Main(int argc, const char* const* argv);

}  // namespace Quarro
