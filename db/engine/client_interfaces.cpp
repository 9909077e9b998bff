/*
 * Supplies the fallback answers of the table, locator, query and view interfaces, and keeps the
 * one catalogue client factory registered for the process. The fallbacks hold no state: counts and
 * kinds are 0, lookups are false, and queries, record sets and connections are null. The factory
 * pointer is the only shared state; one function stores it and another loads it, so registration
 * has to come before the first use.
 */
#include "db/engine/client_interfaces.h"

#include <atomic>

namespace kvd {
namespace {

// Constant-initialized, so a registration made from another file's static constructor cannot be
// overwritten by a later initialization here.
constinit std::atomic<catalogue_client_factory_t*> registered_factory{nullptr};

}  // namespace

// The operations an implementation leaves without a body answer "nothing".

ravel::str_t ITable::text() const { return ravel::str_t(); }
bool ITable::extent(ravel::bbox_t& out) const
{
    // Unlike the lookups below, this one succeeds and overwrites the caller's box, so true alone
    // does not show that an extent was computed.
    out = ravel::bbox_t{};
    return true;
}
std::int32_t ITable::column_count() const { return 0; }
// The output is left unwritten on false, so the result must be checked before it is read.
bool ITable::column_info(std::int32_t, column_info_t&) const { return false; }
bool ITable::column_info_by_name(const char16_t*, column_info_t&) const { return false; }
std::int32_t ITable::index_count() const { return 0; }
bool ITable::index_info(std::int32_t, index_info_t&) const { return false; }
bool ITable::index_info_by_name(const char16_t*, index_info_t&) const { return false; }
IQuery* ITable::new_insert_query() { return nullptr; }
IQuery* ITable::new_update_query() { return nullptr; }
IQuery* ITable::new_delete_query() { return nullptr; }
IQuery* ITable::new_select_by_ids(const std::int64_t*, std::int32_t) { return nullptr; }
IQuery* ITable::new_spatial_select(const ravel::bbox_t&) { return nullptr; }
IQuery* ITable::new_select() { return nullptr; }
Connection* ITable::connection() const { return nullptr; }

ravel::str_t ILocator::name() const { return ravel::str_t(); }
ravel::str_t ILocator::param_text() const { return ravel::str_t(); }
std::int32_t ILocator::kind() const { return 0; }
std::int32_t ILocator::key_count() const { return 0; }
bool ILocator::key_info(std::int32_t, column_info_t&) const { return false; }
std::int32_t ILocator::group_count() const { return 0; }
ravel::str_t ILocator::group_table(std::int32_t) const { return ravel::str_t(u""); }
ravel::str_t ILocator::group_alias(std::int32_t) const { return ravel::str_t(u""); }
std::int32_t ILocator::group_column_count(std::int32_t) const { return 0; }
ravel::str_t ILocator::group_column(std::int32_t, std::int32_t) const { return ravel::str_t(u""); }

std::int32_t IQuery::column_count() const { return 0; }
bool IQuery::column_info(std::int32_t, column_info_t&) const { return false; }
bool IQuery::column_info_by_name(const char16_t*, column_info_t&) const { return false; }
bool IQuery::set_columns(std::int32_t, const char16_t* const*) { return false; }
std::int32_t IQuery::param_count() const { return 0; }
// With no result to return, the fallback accepts any index and type, even though param_count
// answers 0.
void IQuery::check_param_type(std::int32_t, std::int32_t) const {}
std::int32_t IQuery::param_type(std::int32_t) const { return 0; }
ravel::str_t IQuery::param_name(std::int32_t) const { return ravel::str_t(); }
std::int32_t IQuery::kind() const { return 0; }
IRecordSet* IQuery::execute(Trx*) { return nullptr; }
Connection* IQuery::connection() const { return nullptr; }

std::int32_t IHQuery::handle() const { return 0; }

ravel::str_t IView::name() const { return ravel::str_t(); }
ravel::str_t IView::meta() const { return ravel::str_t(); }

void set_catalogue_client_factory(catalogue_client_factory_t* factory)
{
    // The last call wins and null clears the registration; the factory replaced is not deleted.
    registered_factory.store(factory);
}

catalogue_client_factory_t* catalogue_client_factory()
{
    // Null until a factory is registered. The caller gets a bare pointer, which a later
    // registration does not change.
    return registered_factory.load();
}

}  // namespace kvd
