#pragma once
// The library's implementations of the codec SDK's stream record: a buffered file, an
// in-memory FIFO with a write face and a read face, a null stream, and the append file
// stream with numbered continuation files.

#include <cstdint>

#include "codecsdk/bufstream.h"

// Asked for "malloc" and "free"; answers the function or null.
using bufstream_resource_fn = void* (*)(const char* name);

// A file stream in write mode (creating or truncating the file) or read mode (an
// existing file, which may later switch to writing). Null on failure.
bufstream* open_file_bufstream(const wchar_t* path, uint32_t bufferSize, bool read,
                               bufstream_resource_fn resource);

// The FIFO's write face; its read face is the record right after it (`fifo + 1`).
// Null when `capacity` is below `chunk` or memory runs out.
bufstream* open_fifo_bufstream(uint32_t capacity, uint32_t chunk);
// Frees a FIFO made by open_fifo_bufstream (given its write face); null is allowed.
void close_fifo_bufstream(bufstream* fifo);

// A stream whose callbacks do nothing, for holders that install their own.
bufstream* open_null_bufstream(void* unused = nullptr);
// 0, or -1 when the private block cannot be allocated.
int init_null_bufstream(bufstream* bs);

// A stdio stream appending to `path`, able to continue in numbered files and to patch
// the DVD-Video navigation packs of what it wrote. Null on failure.
bufstream* open_append_file_bufstream_w(const wchar_t* path, int32_t bufferSize);

// Completes and frees the record a holder keeps through its own free callback, then
// nulls the holder.
void ReleaseBufstream(bufstream** holder);
