// The server side of the request channel: every request list a client connection sends to a
// database ends here, is answered from the database's Schema, its definitions and its server
// cursors, and the reply is written through the request object (request.h draws the list and the
// reply's value forms; the request codes are request_code_t).
//
// Request list items: 0 the code, 1 the session handle, 2 the transaction handle (0: none), 3...
// the arguments. Sessions, transactions and cursors cross the channel as the 32-bit handles of
// the schema's handle tables, never as addresses; a handle is looked up before anything is
// trusted. Items are read through checked accessors: a missing item, an item of the wrong kind,
// or a count beyond its list raises "Malformed request" before the request does anything.
//
// Requests and their replies (handles are raw 32-bit words, write_word):
//     1 open session            -> session handle
//     2 close session           -> nothing
//     3 begin transaction       -> transaction handle
//     4, 5 commit, roll back the transaction of item 3 (item 2 when the list has no item 3)
//     6 every table             -> int n, n table descriptions (Schema::describe_table_of)
//     7 table by name (3)       -> int 1 and its description, or int 0
//     8 create table: name (3), table text (4), column count n (5), list of n cells {name,
//       type code, column text} (6); every column nullable -> nothing
//     9, 10, 11 open an insert, update, delete cursor on the table (3) in the transaction,
//       which is required -> cursor handle
//     12 open a select: table (3), column count n (4), list of n column names (5)
//     13 the same by extent: item 7 a list of four 64-bit cells holding the bit patterns of
//        the doubles xmin, ymin, xmax, ymax
//     14 the same by ids: item 8 the id count n, item 9 a list of n pair cells (low, high word)
//        -> cursor handle (12 to 14)
//     15 execute the cursor (3); item 5 an opaque client word kept by the cursor -> its reply
//     16 fetch from the cursor (3) -> its reply
//     17 close the cursor (3) -> nothing; false for a handle the schema does not hold
//     19 create and fill an index: table (3), column count n (4), list of n column names (5),
//        parameter text (6) -> nothing; false for an unknown table. The index is named by its
//        table and key types, with up to 16 '_' added while the name is taken, then "_" and a
//        number instead
//     20 change a column's text: table (3), column name (4, not read), position (5), text (6)
//     21 set a table's text: table (3), text (4) -> nothing; false for an unknown table
//     22 prepare a statement: text (3), page flag (4) -> int 0 and the prepared statement's
//        description, or int 1 and the compile error text (the installed preparer writes it)
//     23 every index, 24 an index by name (3): as 6 and 7 with index descriptions
//     26 a view by name (3) -> int 0 for a view the database does not hold
//     27 create a view: name (3), query text (4), meta text (5); a name the views relation
//        holds raises "Such a View already exists"
//     26 for a view the database holds, and 27, need the statement compiler: without it they
//     raise "View statements need the statement compiler"
//     29 blob chunk: stream handle (3), length (4), first-read flag (5) -> the stream's chunk
//     18, 25, 28 and codes outside 1 to 29 -> false, nothing but the reply's end
//
// Requests 9 to 17, 19 to 21 and 29 run under the schema lock, released on every path; 2 to 5
// hold it from looking their handle up to acting on the object. The reply is rewound for
// reading after the handler, also when it raised. Cursor requests (15, 16, 29) with a handle
// the schema does not hold raise "Invalid cursor handle". A request-19 fill that fails leaves
// the new index empty. Closing a session (request 2, or a connection closing) rolls back the
// transactions begun in it and closes the selects opened through it outside a transaction.
#pragma once

namespace kvd {

class Schema;
class cli_request_t;
class server_trx_t;

// Compiles statement text for request 22 and writes the reply: int 0 and the statement's
// description (its handle a cursor registered with the schema), or int 1 and the compile error
// text. The relational language above the catalogue installs it; until then request 22 answers
// int 1 and "statement compiler not available".
using statement_preparer_t = void (*)(Schema& schema, server_trx_t* trx, const char16_t* text, bool page,
                                      cli_request_t& reply);
void set_statement_preparer(statement_preparer_t preparer);

// Answers the request; true when its code is known and it was handled. Engine errors of the
// handlers pass through to the caller.
bool dispatch_request(Schema& schema, cli_request_t& request);

}  // namespace kvd
