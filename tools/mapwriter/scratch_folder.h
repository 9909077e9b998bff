// A folder of the tool's own beside a file it writes, where the file is made whole before it
// takes its name. The folder is new (made under a name no file or folder had), so nothing the
// tool makes in it can stand on a file of the user's, and removing it removes only what the tool
// made. Beside the target, it lies on the target's file system, so a file placed from it takes
// the target's name in one step: the old file or the new one is there, never a part of either.
#pragma once

#include <string>
#include <vector>

namespace mapwriter {

class scratch_folder_t {
public:
    // Makes the folder "<target>.writing.<eight random letters and digits>"; raises map_error
    // naming the target when no such folder can be made.
    explicit scratch_folder_t(const std::string& target);
    scratch_folder_t(const scratch_folder_t&) = delete;
    scratch_folder_t& operator=(const scratch_folder_t&) = delete;
    // Removes the folder and whatever is still in it.
    ~scratch_folder_t();

    // The path of `name` inside the folder, removed with it.
    std::string file(const std::string& name);
    // Gives the file `name` of the folder the target's name, replacing a file there; raises
    // map_error ("<target>: cannot be written: <reason>") when it cannot.
    void place(const std::string& name) const;

private:
    std::string target_;
    std::string folder_;
    // The paths file() gave: removed without asking for memory, which may be what ran out.
    std::vector<std::string> files_;
};

}  // namespace mapwriter
