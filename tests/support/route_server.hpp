// A loopback HTTP server that answers from a table the test fills (path -> body,
// status and headers) and counts the requests for each path.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace kestro::test {

class RouteServer {
public:
    struct Answer {
        std::string body;
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers = {};
    };

    // Handlers a test registers on server() before start() take precedence over the table.
    httplib::Server& server() { return server_.server(); }
    void start();
    void stop() { server_.stop(); }
    std::string url(const std::string& path = "") const { return server_.url(path); }

    // A path missing from the table is a 404 without a body. May change while serving.
    void serve(const std::string& path, std::string body);
    void serve(const std::string& path, Answer answer);
    // Forgets every route and every count; clear_hits() only the counts.
    void clear();
    void clear_hits();
    // Requests for `path` so far, answered from the table or not.
    int hits(const std::string& path);
    // The table's answer, counted: for a handler of a test's own that serves the table beside its paths.
    void answer(const httplib::Request& request, httplib::Response& response);

private:
    LoopbackServer server_;
    std::mutex mutex_;
    std::map<std::string, Answer> routes_;
    std::map<std::string, int> hits_;
};

}  // namespace kestro::test
