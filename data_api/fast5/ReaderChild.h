#pragma once
// The reader process's side: what a process started by ReaderProcess does
// instead of its program. Any program that links the reader can be its own
// reader process, started afresh from its executable, so that the state of
// the process that asks (its open files, its heap) has no part in how a
// damaged file is read.

namespace DataAPI::Fast5 {

// The argument that makes a started program a reader process.
const char* ReaderChildArgument();

// Answers the requests that arrive on `socket` until it closes: lists the
// reads of a file, reads one read with its metadata and stored signal.
// Every answer is the result or the error's text.
void ServeReaderRequests(int socket);

}  // namespace DataAPI::Fast5
