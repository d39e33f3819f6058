# Generated gRPC code for proto/gateway.proto, built as its own library without our warning flags.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(KESTRUNE_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(_proto ${PROJECT_SOURCE_DIR}/proto/gateway.proto)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_gen_files ${_gen}/gateway.pb.cc ${_gen}/gateway.pb.h ${_gen}/gateway.grpc.pb.cc
               ${_gen}/gateway.grpc.pb.h ${_gen}/gateway_mock.grpc.pb.h)
add_custom_command(
    OUTPUT ${_gen_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
    COMMAND protobuf::protoc --proto_path=${PROJECT_SOURCE_DIR}/proto --cpp_out=${_gen}
            --grpc_out=generate_mock_code=true:${_gen}
            --plugin=protoc-gen-grpc=${KESTRUNE_GRPC_CPP_PLUGIN} ${_proto}
    DEPENDS ${_proto}
    COMMENT "Generating gRPC code for gateway.proto")
add_library(kestrune_zeebe_proto STATIC ${_gen}/gateway.pb.cc ${_gen}/gateway.grpc.pb.cc)
target_include_directories(kestrune_zeebe_proto SYSTEM PUBLIC ${_gen})
target_link_libraries(kestrune_zeebe_proto PUBLIC protobuf::libprotobuf gRPC::grpc++)

kestrune_folder_library(kestrune_zeebe zeebe PUBLIC kestrune_base kestrune_metrics kestrune_zeebe_proto)
