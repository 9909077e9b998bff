// Inputs found by the coverage-guided fuzzers (db/catalog/fuzz), reduced by hand: each once
// crashed, leaked or answered wrongly, and must now end in an answer or an engine error.
#include "catalog_test_support.h"

#include "db/catalog/client_catalogue.h"
#include "db/engine/connection.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvd;
using catalog_test::raised_text;

namespace {

// A prepare reply whose status says the statement failed but whose error text is empty (or a
// null value) raises the damaged-reply error, never an error without a text.
TEST(FuzzFindings, CompileErrorWithoutATextIsADamagedReply)
{
    install_catalogue_client();
    for (const bool null_text : {false, true}) {
        arena_t arena;
        inproc_request_t reply(arena_list(arena, {request_prepare, 0, 0}), nullptr, nullptr, nullptr);
        reply.write_int(1);
        if (null_text)
            reply.write_null();
        else
            reply.write_string(u"");
        reply.rewind();
        ref_ptr_t<Connection> connection(new Connection());
        EXPECT_EQ(raised_text([&] { catalogue_client().read_prepared(*connection, reply); }),
                  "Catalogue reply could not be read")
            << (null_text ? "null text" : "empty text");
    }
    set_catalogue_client_factory(nullptr);
}

}  // namespace
