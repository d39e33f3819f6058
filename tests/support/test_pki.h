// A throw-away PKI made by the openssl command: a test CA, a server certificate for 127.0.0.1
// and, on request, a client certificate, all in one directory.
#pragma once

#include <cstdlib>
#include <string>

#include "support/process.h"

namespace kestrune::testing {

struct TestPki {
    explicit TestPki(const TempDir& dir, bool with_client = false) {
        const std::string d = dir.Path().string();
        std::string script =
            "cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=kestrune-test-ca 2>/dev/null && "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile san.ext 2>/dev/null";
        if (with_client) {
            script +=
                " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
                "-subj /CN=kestrune-client 2>/dev/null && "
                "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                "-out client.pem -days 2 2>/dev/null";
        }
        ok = std::system(script.c_str()) == 0;
        prefix = d + "/";
        ca = prefix + "ca.pem";
        cert = prefix + "server.pem";
        key = prefix + "server.key";
    }

    bool ok = false;
    std::string prefix;  // the directory, with a trailing slash
    std::string ca, cert, key;
};

}  // namespace kestrune::testing
