# Thin entry point over CMake. `make` builds the optimised program; `make test` builds the tests
# with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors there) and runs them.
JOBS ?= $(shell nproc)
# The distribution's interpreter: Debian's Mapnik binding is installed for it, not for a
# python3 that a version manager may put first on PATH.
PYTHON ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3)

.PHONY: all build test deps clean tsan bench coverage fuzz

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORTELLE_SANITIZE=ON -DORTELLE_WERROR=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

# Benchmarks of the optimised build; the UI loop's presenting pair needs an X server.
bench: build
	@scripts/install-deps --bench
	for b in build/release/bench/*_bench; do \
	  case $$b in */ui_loop_bench) xvfb-run -a -s "-screen 0 1920x1080x24" $$b ;; *) $$b ;; esac; \
	done
	$(PYTHON) bench/mapnik_symbols_frame.py build/release/bench/symbols_frame_bench
	$(PYTHON) bench/mapnik_labels_frame.py build/release/bench/labels_frame_bench
	$(PYTHON) bench/mapnik_fills_frame.py build/release/bench/fills_frame_bench

# The UI loop, timers and windows (headless backend) under ThreadSanitizer, in a folder of their own.
# The lists below pick CTest tests by suite name (each suite is one CTest test, named
# <executable>/<suite>; with ORTELLE_TEST_PER_CASE each test is one, named <suite>.<test>).
TSAN_TESTS = Clock|Timers|MessageLoop|Windows|TimerTest|ElapsedTicks|ProgressCheck
# The request dispatcher, the procedure registry and the client objects and connections; the
# threaded tests of the engine error text, engine start and database holders, the logs, the page
# cache and sessions of one database: sessions with transactions of their own, record sets handed
# between threads, objects released on other threads, databases closed under their connections,
# procedures registered while the engine starts and stops, and readers of definitions beside a
# session that defines and checkpoints. The lock-order checker is off for them: it reports orders
# that the schema lock keeps apart (a checkpoint or a schema's close takes the storage lock, then a
# table's or an index's; creating a table or an index, or opening an index, the other way round;
# opening a storage reads the definitions before anyone else can reach them); and a tree's own
# lock beside the storage lock (setting a root takes the tree's, then the storage's; dropping a
# tree the other way round, and only a key index drops one, its own scratch tree).
TSAN_DB_TESTS = (^|/)(Dispatcher|DispatcherFuzz|BuiltinProcs|BuiltinRegistry|BuiltinTransactions|PageRequest|HttpEncode|ClientCatalogue|ClientQueries|ClientRecordSets|HandReply|ConnectionTest|ConnectionCatalogueTest|Channel|EngineError|Database|Logs|PageCacheThreads|SessionsOnThreads|SessionsTsan36|DatabasesOnThreadsTsan36|SchemaAudit35|ConnectionThreads)([./]|$$)
# The GPS layer (the reader threads of serial and log-file sources, the controller that replaces
# them, the port search on a thread of its own), the GIS system's threads, events and delegates,
# its coordinate system registry and transforms shared between threads, and the serial port the
# readers sit on.
TSAN_GIS_TESTS = (^|/)(FileSource|LogReplay|GPSMain|SerialSource|SerialSourceSpeeds|PortSearch|Delegate|Event|Thread|ThreadScratchBuffer|CoordSysRegistry|CoordSys|ProjTransform|SerialPort|SerialPortSpeeds)([./]|$$)
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORTELLE_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build/tsan -j $(JOBS) --target platform_tests gis_system_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -R '$(TSAN_TESTS)' --output-on-failure -j $(JOBS)
	cmake --build build/tsan -j $(JOBS) --target gps_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -R '$(TSAN_GIS_TESTS)' --output-on-failure -j $(JOBS)
	cmake --build build/tsan -j $(JOBS) --target db_runtime_tests db_storage_tests db_catalog_tests db_engine_tests
	TSAN_OPTIONS="halt_on_error=1 detect_deadlocks=0" ctest --test-dir build/tsan -R '$(TSAN_DB_TESTS)' --output-on-failure -j $(JOBS)

# Line and branch coverage (gcc) of the dispatcher, client objects, registry and connection, from
# the catalogue tests and the connection tests, in a folder of its own.
COV_CATALOG = dispatcher client_catalogue client_queries client_record_sets builtin_procs schema server_cursor
coverage: deps
	cmake -S . -B build/cov -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORTELLE_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_EXE_LINKER_FLAGS=--coverage
	cmake --build build/cov -j $(JOBS) --target db_catalog_tests db_engine_tests
	find build/cov -name '*.gcda' -delete
	build/cov/db/catalog/db_catalog_tests >/dev/null
	build/cov/db/engine/db_engine_tests --gtest_filter='Connection*:Channel.*:Reply.*' >/dev/null
	cd build/cov && gcov -b -n $(COV_CATALOG:%=db/catalog/CMakeFiles/db_catalog.dir/%.cpp.gcda) \
	  db/engine/CMakeFiles/db_engine.dir/connection.cpp.gcda db/engine/CMakeFiles/db_engine.dir/page_request.cpp.gcda \
	  | grep -A3 "^File '$(CURDIR)/db/.*\.cpp'"

# Coverage-guided fuzzing (libFuzzer, clang) of the request dispatcher, the client catalogue
# objects and record sets, the built-in procedures, the statement preparer, the stored column
# decoders, damaged hash files and whole damaged map files: each harness runs FUZZ_SECONDS from its
# corpus (build/fuzz/corpus/<name>, seeded from <folder>/corpus/<name>, the folder being db/lang/fuzz
# for lang_prepare, db/compress/fuzz for column_decode, db/storage/fuzz for hash_file and
# db/catalog/fuzz for the others); a finding stops the run and is kept under build/fuzz/. The
# preparer's runs take longer texts and the language's keywords as a dictionary; the column
# decoder's, the hash file's and the map file's runs cap memory, as damaged stored data must not
# allocate much. Undefined behaviour stops a run as a crash does.
# The GIS library's serialised objects, ZIP archives, typed coordinates and coordinate systems
# (gis/system/fuzz), the strokes and fills of damaged geometry and the canvases' clips, clears,
# copies and pictures (gis/draw/fuzz), and the pictures,
# symbols and labels drawn from maps (gis/map/fuzz), are run the same way.
# The NMEA sentence filter takes receiver streams fed in serial-sized pieces (gps/fuzz), with a
# dictionary of sentence pieces.
# Texts and face names from maps meet the platform's UTF-16 conversions, font lookup and text
# drawing (platform/fuzz).
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES = server_requests client_replies builtin_procs lang_prepare column_decode hash_file map_file
FUZZ_HARNESSES += serial_stream zip_reader picture symbol label
FUZZ_HARNESSES += coord_text coordinate_system
FUZZ_HARNESSES += nmea
FUZZ_HARNESSES += stroke
FUZZ_HARNESSES += platform_text
FUZZ_HARNESSES += zip_round_trip
FUZZ_HARNESSES += canvas
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -O1 -gline-tables-only
fuzz:
	@scripts/install-deps --fuzz
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORTELLE_FUZZ=ON -DORTELLE_BUILD_TESTS=OFF -DORTELLE_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)"
	cmake --build build/fuzz -j $(JOBS) $(foreach h,$(FUZZ_HARNESSES),--target $(h)_fuzz)
	for h in $(FUZZ_HARNESSES); do \
	  case $$h in \
	    lang_prepare) dir=db/lang/fuzz; extra="-max_len=4096 -dict=db/lang/fuzz/lang.dict";; \
	    column_decode) dir=db/compress/fuzz; extra="-max_len=8192 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    hash_file) dir=db/storage/fuzz; extra="-max_len=1024 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    map_file) dir=db/catalog/fuzz; extra="-max_len=512 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    serial_stream|zip_reader) dir=gis/system/fuzz; extra="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    zip_round_trip) dir=gis/system/fuzz; extra="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    coord_text|coordinate_system) dir=gis/system/fuzz; extra="-max_len=1024 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    picture|symbol) dir=gis/map/fuzz; extra="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    label) dir=gis/map/fuzz; extra="-max_len=2048 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    nmea) dir=gps/fuzz; extra="-max_len=4096 -dict=gps/fuzz/nmea.dict -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    stroke) dir=gis/draw/fuzz; extra="-max_len=2048 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    platform_text) dir=platform/fuzz; extra="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    canvas) dir=gis/draw/fuzz; extra="-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024";; \
	    *) dir=db/catalog/fuzz; extra="-max_len=2048";; \
	  esac; \
	  mkdir -p build/fuzz/corpus/$$h && \
	  UBSAN_OPTIONS=halt_on_error=1 build/fuzz/$$dir/$${h}_fuzz build/fuzz/corpus/$$h $$dir/corpus/$$h \
	    -max_total_time=$(FUZZ_SECONDS) $$extra -timeout=20 -close_fd_mask=1 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/$${h}- || exit 1; \
	done

clean:
	rm -rf build
