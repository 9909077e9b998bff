// A plug-in for the engine's start tests. On initialisation it adds a built-in procedure through
// the engine's "add_shcall" and writes the answer where the resource "proc_plugin.answer" points,
// when a test offers one. Then, when a test offers the resource "proc_plugin.fail", it calls it
// and lets what that raises pass: a plug-in whose start fails with the engine's error.
#include <cstdint>

namespace {

using resource_find_t = void* (*)(const char16_t* name);
using add_shcall_t = int (*)(const void* procedure);
using fail_t = void (*)();

int procedure = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_initialize(resource_find_t find)
{
    auto* add_shcall = reinterpret_cast<add_shcall_t>(find(u"add_shcall"));
    const int answer = add_shcall != nullptr ? add_shcall(&procedure) : -1;
    if (auto* place = static_cast<int*>(find(u"proc_plugin.answer")))
        *place = answer;
    if (auto* fail = reinterpret_cast<fail_t>(find(u"proc_plugin.fail")))
        fail();
    return answer;
}
