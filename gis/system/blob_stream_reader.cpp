/*
 * Reads saved objects out of a database blob. The position lives in the blob itself, so the reader
 * keeps no offset of its own. Seek turns a move into bytes to drop, Discard drops them through
 * Read, and a request for more than Remaining gives ends in an exception.
 */
#include "gis/system/blob_stream_reader.h"

#include "gis/system/gis_exception.h"

#include <algorithm>

namespace Mirelon::System {

namespace {

// Skipped bytes pass through a buffer of this size.
constexpr uint32_t kDiscardBytes = 4096;

}  // namespace

void BlobStreamReader::Seek(int64_t offset, int origin)
{
    const int64_t current = blob_->position();
    int64_t target = 0;
    if (origin == kSeekBegin)
        target = offset;
    else if (origin == kSeekCurrent)
        target = current + offset;
    else
        throw GisNotImplementedException();
    if (target < 0)
        throw GisException(u"Stream seek before the start");
    if (target == current)
        return;
    // From position 100, a seek to 30 rewinds and drops 30 bytes, while a seek to 130 drops 30
    // from where it stands.
    if (target < current) {
        blob_->rewind();
        Discard(static_cast<uint64_t>(target));
    } else {
        Discard(static_cast<uint64_t>(target - current));
    }
}

void BlobStreamReader::Discard(uint64_t count)
{
    // Tested before the loop, so a skip that is too long throws without consuming a byte.
    if (count > Remaining())
        throw GisException(u"Read past the end of the stream");
    uint8_t buffer[kDiscardBytes];
    while (count > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count, kDiscardBytes));
        Read(buffer, piece);
        count -= piece;
    }
}

void BlobStreamReader::Write(const void*, size_t)
{
    throw GisNotImplementedException();
}

void BlobStreamReader::WriteSwapped(const void*, size_t)
{
    throw GisNotImplementedException();
}

void BlobStreamReader::Read(void* bytes, size_t count)
{
    if (count == 0)
        return;
    if (count > Remaining() || count > UINT32_MAX)
        throw GisException(u"Read past the end of the stream");
    const int64_t got = blob_->read(bytes, static_cast<uint32_t>(count));
    // A short read counts as a failure too: the caller gets all count bytes or an exception.
    if (got < 0 || static_cast<uint64_t>(got) != count)
        throw GisException(u"Read past the end of the stream");
}

uint64_t BlobStreamReader::Remaining()
{
    const uint64_t size = blob_->size();
    const uint64_t position = blob_->position();
    return position < size ? size - position : 0;
}

}  // namespace Mirelon::System
