// A read-only stream over a database blob read piece by piece from the engine (a variant of
// type 12). The reader does not own the blob stream.
#pragma once

#include "db/engine/blob_stream.h"
#include "db/engine/variant.h"
#include "gis/system/serial_stream.h"

namespace Mirelon::System {

class BlobStreamReader : public BinaryStream {
public:
    explicit BlobStreamReader(kvd::blob_io_t& blob) : blob_(&blob) {}
    // Over the blob stream a variant holds; raises the engine's invalid-type error for a variant
    // of another type.
    explicit BlobStreamReader(kvd_variant_t& value) : blob_(&value.Get<kvd::blob_io_t>()) {}

    // From the start or from the current position; seeking from the end throws
    // GisNotImplementedException. Going back rereads the blob from its start.
    void Seek(int64_t offset, int origin) override;
    uint32_t Tell() override { return blob_->position(); }
    // Writing throws GisNotImplementedException.
    void Write(const void* bytes, size_t count) override;
    void WriteSwapped(const void* bytes, size_t count) override;
    void Read(void* bytes, size_t count) override;
    uint64_t Remaining() override;

private:
    // Reads and drops count bytes.
    void Discard(uint64_t count);

    kvd::blob_io_t* blob_;
};

}  // namespace Mirelon::System
