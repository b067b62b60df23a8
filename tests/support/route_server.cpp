// The route table behind one catch-all handler.
#include "support/route_server.hpp"

namespace kestro::test {

// Sends every GET that no earlier handler took to answer(), which looks the path up in a table
// that tests may refill while the server runs. One mutex guards both the routes and the counts.
void RouteServer::start() {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
}

void RouteServer::serve(const std::string& path, std::string body) { serve(path, Answer{std::move(body)}); }

void RouteServer::serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
}

void RouteServer::clear() {
    std::lock_guard lock(mutex_);
    routes_.clear();
    hits_.clear();
}

void RouteServer::clear_hits() {
    std::lock_guard lock(mutex_);
    hits_.clear();
}

int RouteServer::hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path never requested is inserted with 0, and that is returned.
    return hits_[path];
}

void RouteServer::answer(const httplib::Request& req, httplib::Response& res) {
    // Held until the response is filled, so serve() or clear() cannot change or remove the route
    // while it is being copied.
    std::lock_guard lock(mutex_);
    ++hits_[req.path];
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
        res.status = 404;
        return;
    }
    res.set_content(it->second.body, "application/octet-stream");
    res.status = it->second.status;
    for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
}

}  // namespace kestro::test
