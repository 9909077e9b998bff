/*
 * Fixes the name and record size passed to the interface registry, so that declaring and finding
 * use the same size.
 */
#include "db/engine/server_interface.h"

#include "db/engine/interface_registry.h"
#include "db/engine/log.h"

namespace kvd {

int declare_server_interface()
{
    if (!itf_is_declared(server_interface))
        itf_declare(server_interface, server_instance_size);
    // Asked again because the result of the declaring call is not looked at.
    if (!itf_is_declared(server_interface))
        fatal_exit(u"Can't declare interface");
    return 0;
}

int undeclare_server_interface()
{
    return itf_undeclare(server_interface);
}

int find_server_instance(std::u16string_view path, server_instance_t* block)
{
    return itf_get_implementation(server_interface, path, block, server_instance_size);
}

}  // namespace kvd
