/*
 * Walks the read ids of a file in a reader process and drops what comes back. Only a ReaderFault
 * yields a text; a listing or read that fails with another exception still ends in nullopt.
 */
#include "data_api/fast5/ChildFileCheck.h"

#include <exception>
#include <string>

#include "data_api/fast5/ReaderProcess.h"

namespace DataAPI::Fast5 {

std::optional<std::string> CheckFileInChildProcess(const std::string& file_name, unsigned timeout_seconds,
                                                   const std::atomic<bool>* wanted) {
    ReaderProcess reader(timeout_seconds, wanted);
    try {
        const ReadListing listing = reader.TakeListing(reader.RequestListing(file_name));
        for (const std::string& id : listing.ids) {
            try {
                reader.TakeRead(reader.RequestRead(file_name, id));
            } catch (const ReaderFault&) {
                // Passed on before the handler below can swallow it: a fault ends the whole walk.
                throw;
            } catch (const std::exception&) {
                // An ordinary error the caller meets again and reports.
            }
        }
    } catch (const ReaderFault& fault) {
        return std::string(fault.what());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace DataAPI::Fast5
