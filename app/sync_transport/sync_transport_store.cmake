# The transport's pieces that talk to no server: the SigV4 signer, the
# credential store on the keychain, the S3 and WebDAV connection settings,
# and the upload checkpoints with their journal: their tests. Included by
# the room's CMakeLists.txt, which lists their sources and links
# SYNC_TRANSPORT_STORE_LIBS.
set(SYNC_TRANSPORT_STORE_LIBS OpenSSL::Crypto)

# The S3 test server and its check run on Debian's Python, whose botocore
# and AWS CLI they use, whatever else PATH offers.
find_program(ORLIMAR_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_package(Qt6 REQUIRED COMPONENTS Network)
set(SYNC_TRANSPORT_S3_SERVER ${CMAKE_CURRENT_SOURCE_DIR}/testkit/s3_server.py)

orlimar_add_test(NAME sync_transport_store_test LABEL sync_transport
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/connection_config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/credential_store_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/s3_signing_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sigv4_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/upload_journal_test.cpp
  LIBS App app_sync_transport_api orlimar_engine_testkit Qt6::Network Qt6::Test)
if(TARGET sync_transport_store_test)
  target_compile_definitions(sync_transport_store_test PRIVATE
    ORLIMAR_SYSTEM_PYTHON="${ORLIMAR_SYSTEM_PYTHON}"
    ORLIMAR_S3_TEST_SERVER="${SYNC_TRANSPORT_S3_SERVER}")
  add_test(NAME sync_transport_s3_server_test
           COMMAND ${ORLIMAR_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/testkit/s3_server_test.py)
  set_tests_properties(sync_transport_s3_server_test PROPERTIES LABELS sync_transport SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
