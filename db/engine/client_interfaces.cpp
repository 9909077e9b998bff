#include "db/engine/client_interfaces.h"

#include <atomic>

namespace kvd {
namespace {

constinit std::atomic<catalogue_client_factory_t*> registered_factory{nullptr};

}  // namespace

void set_catalogue_client_factory(catalogue_client_factory_t* factory)
{
    registered_factory.store(factory);
}

catalogue_client_factory_t* catalogue_client_factory()
{
    return registered_factory.load();
}

}  // namespace kvd
