// File sources: one way to open a name for reading whether the file lies in a ZIP archive (on
// disk or in memory), in a folder, or at a plain path.
//
// FileSourceManager looks a name up in its archives first (in the order added), then in its
// folders (in the order added), then as a plain file. Relative plain paths are taken from the
// manager's base folder (ChangeDirectory), never from the process's current directory, which
// nothing here changes. No operation throws: failures are null or false. A manager is used by
// one thread at a time.
#pragma once

#include "core/str.h"
#include "gis/system/file_stream.h"
#include "gis/system/zip_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::System {

// A folder whose files are opened by names relative to it. Names that could leave the folder
// (absolute names, names with a ".." part) open nothing.
class DirectorySource {
public:
    // The folder path always ends in a separator ('/' is appended unless it ends in '/' or '\').
    DirectorySource(const ravel::str_t& folder, bool foldCase, bool stripDirectories);

    // The file folder + name as a stream named name, or null.
    std::unique_ptr<ReadStream> Open(const ravel::str_t& name);

    const ravel::str_t& folder() const { return folder_; }
    // Kept as given; they do not change the lookup in a folder.
    bool foldCase() const { return foldCase_; }
    bool stripDirectories() const { return stripDirectories_; }

private:
    ravel::str_t folder_;
    bool foldCase_;
    bool stripDirectories_;
};

// A list of names in a folder, directories first and then by name (case-sensitive order).
class FileList {
public:
    explicit FileList(const ravel::str_t& folder = ravel::str_t()) : folder_(folder) {}

    // Inserts an item in its sorted place.
    void Add(const ravel::str_t& name, bool isDirectory);

    size_t Count() const { return items_.size(); }
    const ravel::str_t& Name(size_t i) const { return items_[i].name; }
    // The folder, a '/' unless the folder is empty or already ends in a separator, and the name.
    ravel::str_t FullPath(size_t i) const;
    bool IsDirectory(size_t i) const { return items_[i].isDirectory; }

private:
    struct Item {
        ravel::str_t name;
        bool isDirectory;
    };
    ravel::str_t folder_;
    std::vector<Item> items_;
};

// The interface through which the application opens its files.
class FileSource {
public:
    virtual ~FileSource() = default;

    // The first stream any source gives for the name, or null.
    virtual std::unique_ptr<ReadStream> Open(const ravel::str_t& name) = 0;
    // A stream over the caller's bytes (which must outlive it); null when data is null.
    virtual std::unique_ptr<ReadStream> OpenMemory(const void* data, size_t size, const ravel::str_t& name) = 0;
    // A stream that owns its bytes.
    virtual std::unique_ptr<ReadStream> OpenMemory(std::vector<uint8_t> data, const ravel::str_t& name) = 0;
    // The file created (or replaced), or opened for appending; null when it does not open.
    virtual std::unique_ptr<WriteStream> CreateFile(const ravel::str_t& path, bool append) = 0;
    // Adds the ZIP archive at path. False when the file does not open or the archive is refused.
    virtual bool AddArchive(const ravel::str_t& path, bool foldCase, bool stripDirectories) = 0;
    // Adds the ZIP archive in the caller's block (which must outlive the manager and every
    // stream opened from it), named
    // "skin.zip", folding case and stripping directories. False when it is refused.
    virtual bool AddMemoryArchive(const void* data, size_t size) = 0;
    // Adds a folder; true.
    virtual bool AddDirectory(const ravel::str_t& path, bool foldCase, bool stripDirectories) = 0;
    // Not supported: false.
    virtual bool MakeDirectory(const ravel::str_t& path) = 0;
    // An always empty list.
    virtual const FileList& Extra() const = 0;
    // Sets the folder that relative paths start from; false, changing nothing, when the path is
    // not an existing folder.
    virtual bool ChangeDirectory(const ravel::str_t& path) = 0;
    // The folder set by ChangeDirectory; empty while none is set.
    virtual ravel::str_t CurrentDirectory() const = 0;
    // The part of path before its last '/' or '\'; "." when it has neither.
    virtual ravel::str_t DirectoryOf(const ravel::str_t& path) const = 0;
    // A new empty list.
    virtual std::unique_ptr<FileList> NewFileList() const = 0;
    // Whether Open would find the name.
    virtual bool Exists(const ravel::str_t& name) = 0;
};

class FileSourceManager : public FileSource {
public:
    FileSourceManager() = default;
    FileSourceManager(const FileSourceManager&) = delete;
    FileSourceManager& operator=(const FileSourceManager&) = delete;

    std::unique_ptr<ReadStream> Open(const ravel::str_t& name) override;
    std::unique_ptr<ReadStream> OpenMemory(const void* data, size_t size, const ravel::str_t& name) override;
    std::unique_ptr<ReadStream> OpenMemory(std::vector<uint8_t> data, const ravel::str_t& name) override;
    std::unique_ptr<WriteStream> CreateFile(const ravel::str_t& path, bool append) override;
    bool AddArchive(const ravel::str_t& path, bool foldCase, bool stripDirectories) override;
    bool AddMemoryArchive(const void* data, size_t size) override;
    bool AddDirectory(const ravel::str_t& path, bool foldCase, bool stripDirectories) override;
    bool MakeDirectory(const ravel::str_t& path) override;
    const FileList& Extra() const override { return extra_; }
    bool ChangeDirectory(const ravel::str_t& path) override;
    ravel::str_t CurrentDirectory() const override { return base_; }
    ravel::str_t DirectoryOf(const ravel::str_t& path) const override;
    std::unique_ptr<FileList> NewFileList() const override;
    bool Exists(const ravel::str_t& name) override;

    // The archives in the order added; their entries in archive order.
    size_t ArchiveCount() const { return archives_.size(); }
    const ZipArchiveSource& Archive(size_t i) const { return *archives_[i]; }

private:
    // A relative path taken from the base folder; an absolute one as it is.
    ravel::str_t Resolve(const ravel::str_t& path) const;

    std::vector<std::unique_ptr<ZipArchiveSource>> archives_;
    std::vector<std::unique_ptr<DirectorySource>> directories_;
    FileList extra_;
    ravel::str_t base_;  // empty: relative paths are the process's own
};

}  // namespace Mirelon::System
