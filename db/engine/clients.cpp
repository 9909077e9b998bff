#include "db/engine/clients.h"

#include "db/engine/config_tree.h"
#include "db/runtime/error.h"
#include "db/engine/interface_registry.h"
#include "db/engine/log.h"
#include "db/runtime/wstr_map.h"

#include <string>
#include <vector>

namespace kvd {
namespace {

int inproc_init(client_instance_t& client, const wstr_text_map_t* arguments)
{
    if (arguments == nullptr || arguments->find(u"name") == nullptr)
        fatal_exit_to(stderr, u"ERROR: you should define 'name' argument for client");
    void* block = itf_alloc_instance(u"LOG", default_log_name);
    if (block == nullptr || itf_get_implementation(u"LOG", default_log_name, block, log_instance_size) < 1) {
        itf_free_instance(u"LOG", default_log_name, &block);
        fatal_exit(u"inproc client logger startup failed\n");
    }
    if (client.state->log != nullptr) {  // a second init keeps one log instance
        void* old = client.state->log;
        itf_free_instance(u"LOG", default_log_name, &old);
    }
    client.state->log = static_cast<itf_log_stub_t*>(block);
    return 0;
}

int inproc_transport(client_instance_t&, void*, void*, void*)
{
    return 0;
}

int inproc_stop(client_instance_t& client)
{
    if (client.state != nullptr && client.state->log != nullptr) {
        void* block = client.state->log;
        client.state->log = nullptr;
        itf_free_instance(u"LOG", default_log_name, &block);
    }
    return 0;
}

const itf_client_stub_t& inproc_operations()
{
    static const itf_client_stub_t ops{&inproc_init, &inproc_transport, &inproc_stop};
    return ops;
}

// The class record serves the default client directly; its state lives for the process.
client_instance_t& inproc_prototype()
{
    static client_state_t state;
    static client_instance_t record{&inproc_operations(), client_interface, inproc_client_name, &state};
    return record;
}

void copy_client_record(void* new_record, const void* class_record)
{
    client_instance_t record = *static_cast<const client_instance_t*>(class_record);
    record.state = new client_state_t();
    *static_cast<client_instance_t*>(new_record) = record;
}

void release_client_record(void* record)
{
    client_instance_t& client = *static_cast<client_instance_t*>(record);
    inproc_stop(client);
    delete client.state;
    client.state = nullptr;
}

struct client_lists_t {
    std::vector<std::u16string> declared;
    std::vector<std::u16string> started;
};

client_lists_t& client_lists()
{
    static client_lists_t lists;
    return lists;
}

}  // namespace

void clients_start()
{
    if (!itf_is_declared(client_interface))
        itf_declare(client_interface, client_instance_size);
    if (!itf_is_declared(client_interface))
        fatal_exit(u"Can't declare interface");
    const int n = config_get_int(engine_config_section, u"Client.Number");
    if (n < 0 || n > max_clients)
        throw_engine_error("Incorrect number of clients");
    itf_register_implementation(client_interface, inproc_client_name, &inproc_prototype(), client_instance_size,
                                &copy_client_record, &release_client_record);

    client_lists_t& lists = client_lists();
    lists.declared.clear();
    lists.started.clear();
    for (int i = 0; i <= n; ++i) {
        std::u16string name = inproc_client_name;
        std::u16string source;
        std::u16string class_name = inproc_client_name;
        int arguments = 0;
        if (i >= 1) {
            // A damaged count would have start-up read settings for hours.
            arguments = config_get_int(engine_config_section, config_key(u"Client%d.Arg.Number", i));
            if (arguments > max_client_arguments)
                throw_engine_error("Incorrect number of clients");
            name = config_get_string(engine_config_section, config_key(u"Client%d.Name", i));
            source = config_get_string(engine_config_section, config_key(u"Client%d.Source", i));
            class_name = config_get_string(engine_config_section, config_key(u"Client%d.Class", i));
        }
        if (source.empty())
            itf_enable_implementation(client_interface, class_name);
        // Noted before it is made, and below before it is started: a note that runs out of
        // memory afterwards would leave a client the stop cannot find, registered (so "CLIENT"
        // could not be undeclared) or holding its log instance (so the log could not go).
        lists.declared.push_back(name);
        // Refused for the default client, whose name is its class: the class serves directly.
        itf_instantiate(client_interface, class_name, name);
        itf_enable_implementation(client_interface, name);
        itf_set_argument(client_interface, name, u"name", name);
        itf_set_argument(client_interface, name, u"class", class_name);
        itf_set_argument(client_interface, name, u"source", source);
        for (int j = 1; j <= arguments; ++j) {
            itf_set_argument(client_interface, name,
                             config_get_string(engine_config_section, config_key(u"Client%d.Arg%d.Name", i, j)),
                             config_get_string(engine_config_section, config_key(u"Client%d.Arg%d.Value", i, j)));
        }
        itf_instance_t<client_instance_t> client(client_interface, name);
        if (!client)
            fatal_exit(u"Interfaces startup failed:%ls", name.c_str());
        lists.started.push_back(name);
        client->ops->init(*client.get(), itf_arguments(client_interface, name));
    }
}

void clients_stop()
{
    client_lists_t& lists = client_lists();
    for (const std::u16string& name : lists.started) {
        // Stopped through a copy of its record, which takes no memory: the last close stops the
        // clients before it ends the Schema and the engine, and a stop that ran out of memory
        // here would leave both behind, counted as running.
        client_instance_t client{};
        if (itf_get_implementation(client_interface, name, &client, client_instance_size) > 0)
            client.ops->stop(client);
    }
    lists.started.clear();
    for (const std::u16string& name : lists.declared)
        itf_remove_implementation(client_interface, name);
    lists.declared.clear();
    itf_remove_implementation(client_interface, inproc_client_name);
    // A start that ran out before it declared "CLIENT" is stopped too, and has nothing to undeclare.
    if (itf_is_declared(client_interface))
        itf_undeclare(client_interface);
}

}  // namespace kvd
