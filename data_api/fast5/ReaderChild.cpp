/*
 * Turns the program into a server for fast5 reads when it is started with one special argument.
 * Each request arrives on a descriptor as a frame header and a payload, is answered by List or
 * ReadOne, and goes back as a frame of its own. A failure inside a request becomes an Error answer
 * and serving goes on, while a broken stream or header ends the loop. One OpenFile lives across
 * the requests, so successive reads of the same file share one opened source.
 */
#include "data_api/fast5/ReaderChild.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <boost/log/core/core.hpp>

#include "data_api/fast5/ReadBase.h"
#include "data_api/fast5/ReadSource.h"
#include "data_api/fast5/ReaderMessages.h"

namespace DataAPI::Fast5 {

namespace {

using ReaderWire::Kind;

constexpr const char* kReaderArgument = "--quarro-fast5-reader-process";

// One read call may deliver less than asked: with 10 bytes wanted and 4 received, the pointer
// moves by 4 and 6 remain. End of stream or an error other than an interrupted call gives false. A
// size of 0 succeeds without touching the descriptor.
bool ReadExactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, into, size);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return false;
        }
        if (got > 0) {
            into += got;
            size -= static_cast<std::size_t>(got);
        }
    }
    return true;
}

bool WriteExactly(int fd, const char* from, std::size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, from, size);
        if (put < 0 && errno != EINTR) {
            return false;
        }
        if (put > 0) {
            from += put;
            size -= static_cast<std::size_t>(put);
        }
    }
    return true;
}

// The file the last request named stays open for the requests of its reads
// that follow.
class OpenFile {
public:
    ReadSource& Of(const std::string& file_name) {
        if (!source_ || source_->file_name != file_name) {
            // The old file is closed before the new one opens. If opening throws, source_ stays
            // empty and the next request starts afresh.
            source_.reset();
            source_ = std::make_unique<ReadSource>(file_name, 1, false);
        }
        return *source_;
    }
    void Close() { source_.reset(); }

private:
    std::unique_ptr<ReadSource> source_;
};

std::string List(OpenFile& files, const std::string& payload) {
    const std::string file_name = ReaderWire::DecodeListRequest(payload);
    // Closing first forces a new open even for the same name, so a listing comes from the file as
    // it is now and not from ids gathered earlier.
    files.Close();
    ReadSource& source = files.Of(file_name);
    ReadListing listing;
    // Must run before the calls below, because walking the index is what fills the unlisted count
    // and the other groups.
    listing.ids = source.GetReadIds();
    listing.multi_read = source.IsMultiRead();
    listing.unlisted = source.UnlistedEntries();
    listing.others = source.OtherGroups();
    return ReaderWire::EncodeListing(listing);
}

std::string ReadOne(OpenFile& files, const std::string& payload) {
    std::string file_name;
    std::string read_id;
    ReaderWire::DecodeReadRequest(payload, file_name, read_id);
    ReadSource& source = files.Of(file_name);
    const std::shared_ptr<DataAPI::ReadData> read = source.GetRead(read_id);
    // The source returns the general read interface, while ReadStoredSignal belongs to the base
    // shared by the fast5 layouts.
    auto* fast5 = dynamic_cast<ReadBase*>(read.get());
    if (fast5 == nullptr) {
        throw std::runtime_error("Read '" + read_id + "' is of no fast5 layout.");
    }
    ReadRecord record;
    record.duration = read->duration;
    record.read_number = read->read_number;
    record.start_time = read->start_time;
    record.sampling_rate = read->sampling_rate;
    record.read_id = read->read_id;
    record.run_id = read->run_id;
    record.flow_cell_id = read->flow_cell_id;
    record.sample_id = read->sample_id;
    record.metadata = read->metadata;
    // The signal is sent in its stored form, so this process does not inflate it.
    record.signal = fast5->ReadStoredSignal();
    return ReaderWire::EncodeRead(record);
}

// Started as a reader process: this runs before the program's own main,
// which never runs (glibc hands constructors the program's arguments). Only
// the reader's own code runs from here, none of the program's.
__attribute__((constructor)) void BecomeReaderProcessWhenAsked(int argc, char** argv, char**) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr || std::strcmp(argv[1], kReaderArgument) != 0) {
        return;
    }
    // Descriptors the starting process left open (its files, HDF5's file
    // locks among them) are not this process's to hold.
    close_range(3, ~0u, 0);
    // A fault ends this process at once, whatever handlers came with the
    // program; a Ctrl-C is its parent's to handle.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        signal(fault, SIG_DFL);
    }
    signal(SIGINT, SIG_IGN);
    boost::log::core::get()->set_logging_enabled(false);
    // Descriptor 0 is the connection for both requests and answers, which is why the closing above
    // starts at 3.
    ServeReaderRequests(0);
    // Ends without static destructors or exit handlers, and without returning to the startup code
    // that would call main.
    _exit(0);
}

}  // namespace

const char* ReaderChildArgument() { return kReaderArgument; }

void ServeReaderRequests(int socket) {
    OpenFile files;
    char header[ReaderWire::kFrameHeaderBytes];
    while (ReadExactly(socket, header, sizeof(header))) {
        Kind kind = Kind::Error;
        uint64_t size = 0;
        try {
            ReaderWire::ParseFrameHeader(header, kind, size);
        } catch (const std::exception&) {
            // Without a valid header the start of the next frame is unknown, so serving stops
            // instead of answering with an error.
            return;
        }
        std::string payload(size, '\0');
        if (!ReadExactly(socket, payload.data(), payload.size())) {
            return;
        }
        Kind answer_kind = Kind::Error;
        std::string answer;
        try {
            if (kind == Kind::ListReads) {
                answer = List(files, payload);
                answer_kind = Kind::Listing;
            } else if (kind == Kind::ReadOne) {
                answer = ReadOne(files, payload);
                answer_kind = Kind::Read;
            } else {
                // The kind is still Error from its initial value, so this text goes out as an
                // error message.
                answer = "Unknown request.";
            }
        } catch (const std::exception& e) {
            answer_kind = Kind::Error;
            answer = e.what();
        } catch (...) {
            answer_kind = Kind::Error;
            answer = "Unknown error.";
        }
        const std::string frame = ReaderWire::FrameHeader(answer_kind, answer.size());
        if (!WriteExactly(socket, frame.data(), frame.size()) ||
            !WriteExactly(socket, answer.data(), answer.size())) {
            return;
        }
    }
}

}  // namespace DataAPI::Fast5
