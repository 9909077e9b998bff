/*
 * Opens files by name across ZIP archives, added folders and plain paths, and keeps sorted lists
 * of folder entries. A lookup hands the name unchanged to the archives and then the folders, and
 * the first stream returned wins; a plain file is tried last. Paths for plain files, new files,
 * added archives and added folders first pass through Resolve, which puts the base folder in front
 * of relative ones. Archives and folders are therefore fixed when added, and a later change of
 * base folder affects only paths resolved after it.
 */
#include "gis/system/file_source.h"

#include "core/path.h"

#include <algorithm>

namespace Mirelon::System {

namespace {

bool IsSeparator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

bool IsAbsolute(const ravel::str_t& path) { return !path.empty() && IsSeparator(path[0]); }

// True when the name stays below the folder it is taken from: not absolute and without a ".."
// part.
bool StaysInside(const ravel::str_t& name) {
    if (name.empty() || IsAbsolute(name)) return false;
    const char16_t* units = name.c_str();
    const int length = name.length();
    int partStart = 0;
    // The loop runs one step past the last character so that the final part is checked too. In
    // "a/../b" the part starting at 2 ends at 4, is two dots long and is refused; "a..b" is one
    // part of four characters and passes.
    for (int i = 0; i <= length; ++i) {
        if (i == length || IsSeparator(units[i])) {
            if (i - partStart == 2 && units[partStart] == u'.' && units[partStart + 1] == u'.') return false;
            partStart = i + 1;
        }
    }
    return true;
}

// The name of an in-memory archive.
constexpr char16_t kMemoryArchiveName[] = u"skin.zip";

}  // namespace

// ----- DirectorySource -----

DirectorySource::DirectorySource(const ravel::str_t& folder, bool foldCase, bool stripDirectories)
    : folder_(folder), foldCase_(foldCase), stripDirectories_(stripDirectories) {
    if (folder_.empty() || !IsSeparator(folder_[folder_.length() - 1])) folder_ += u'/';
}

std::unique_ptr<ReadStream> DirectorySource::Open(const ravel::str_t& name) {
    if (!StaysInside(name)) return nullptr;
    // The file is opened by its joined path, but the stream carries the name the caller asked for.
    auto stream = std::make_unique<NamedFileReadStream>(folder_ + name, name);
    if (!stream->IsOpen()) return nullptr;
    return stream;
}

// ----- FileList -----

void FileList::Add(const ravel::str_t& name, bool isDirectory) {
    const auto before = [](const Item& a, const Item& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        return a.name.compare(b.name) < 0;
    };
    Item item{name, isDirectory};
    // upper_bound places an item after its equals, so duplicates are kept in the order added. The
    // move is only a cast here, so item is still intact while the search reads it.
    items_.insert(std::upper_bound(items_.begin(), items_.end(), item, before), std::move(item));
}

// The index is not checked: i must be below Count().
ravel::str_t FileList::FullPath(size_t i) const {
    ravel::str_t path = folder_;
    if (!path.empty() && !IsSeparator(path[path.length() - 1])) path += u'/';
    return path + items_[i].name;
}

// ----- FileSourceManager -----

ravel::str_t FileSourceManager::Resolve(const ravel::str_t& path) const {
    if (base_.empty() || path.empty() || IsAbsolute(path)) return path;
    ravel::str_t resolved = base_;
    if (!IsSeparator(resolved[resolved.length() - 1])) resolved += u'/';
    return resolved + path;
}

std::unique_ptr<ReadStream> FileSourceManager::Open(const ravel::str_t& name) {
    for (const auto& archive : archives_) {
        if (auto stream = archive->Open(name)) return stream;
    }
    for (const auto& directory : directories_) {
        if (auto stream = directory->Open(name)) return stream;
    }
    return OpenFileStream(Resolve(name));
}

std::unique_ptr<ReadStream> FileSourceManager::OpenMemory(const void* data, size_t size, const ravel::str_t& name) {
    if (data == nullptr) return nullptr;
    return std::make_unique<MemoryReadStream>(name, data, size);
}

std::unique_ptr<ReadStream> FileSourceManager::OpenMemory(std::vector<uint8_t> data, const ravel::str_t& name) {
    return std::make_unique<MemoryReadStream>(name, std::move(data));
}

std::unique_ptr<WriteStream> FileSourceManager::CreateFile(const ravel::str_t& path, bool append) {
    auto stream = std::make_unique<FileWriteStream>(Resolve(path), append);
    if (!stream->IsOpen()) return nullptr;
    return stream;
}

bool FileSourceManager::AddArchive(const ravel::str_t& path, bool foldCase, bool stripDirectories) {
    std::shared_ptr<ReadStream> stream = OpenFileStream(Resolve(path));
    if (!stream) return false;
    auto archive = ZipArchiveSource::Read(std::move(stream), foldCase, stripDirectories);
    if (!archive) return false;
    archives_.push_back(std::move(archive));
    return true;
}

bool FileSourceManager::AddMemoryArchive(const void* data, size_t size) {
    if (data == nullptr) return false;
    auto archive = ZipArchiveSource::Read(std::make_shared<MemoryReadStream>(kMemoryArchiveName, data, size), true, true);
    if (!archive) return false;
    archives_.push_back(std::move(archive));
    return true;
}

bool FileSourceManager::AddDirectory(const ravel::str_t& path, bool foldCase, bool stripDirectories) {
    // The folder is not tested for existence; a missing one simply yields no streams.
    directories_.push_back(std::make_unique<DirectorySource>(Resolve(path), foldCase, stripDirectories));
    return true;
}

bool FileSourceManager::MakeDirectory(const ravel::str_t&) { return false; }

bool FileSourceManager::ChangeDirectory(const ravel::str_t& path) {
    // Relative paths build on the current base: "/data" and then "maps" gives "/data/maps".
    const ravel::str_t folder = Resolve(path);
    if (!ravel::path_t(folder).is_directory()) return false;
    base_ = folder;
    return true;
}

ravel::str_t FileSourceManager::DirectoryOf(const ravel::str_t& path) const {
    // The later separator of either kind counts: "a/b\c.png" gives "a/b", and "/x" gives an empty
    // string.
    const int at = std::max(path.rfind(u'/'), path.rfind(u'\\'));
    return at >= 0 ? path.left(at) : ravel::str_t(u".");
}

std::unique_ptr<FileList> FileSourceManager::NewFileList() const { return std::make_unique<FileList>(); }

// Keep the search order in step with Open. Archives are asked only for an entry index, where 0 is
// a valid hit; folders and plain files are tested by opening a stream that is dropped at once.
bool FileSourceManager::Exists(const ravel::str_t& name) {
    for (const auto& archive : archives_) {
        if (archive->Find(name) >= 0) return true;
    }
    for (const auto& directory : directories_) {
        if (directory->Open(name)) return true;
    }
    return OpenFileStream(Resolve(name)) != nullptr;
}

}  // namespace Mirelon::System
