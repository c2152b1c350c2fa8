/*
 * Prepares a controller and a remote as two program runs and gives tests an HTTP client for the
 * remote. The constructor derives the remote's arguments from the controller run's directories;
 * start() then launches the controller, if wanted, before the remote and learns the port from the
 * remote's output. The request methods use that port, so they need a start() that returned true.
 */
#include "remote_harness.h"

#include <csignal>
#include <regex>

RemoteSystem::RemoteSystem(Options options) : options_(std::move(options)) {
    ProgramRun::Options controller = simProgram(options_.simEnv);
    controller.wrapper = options_.controllerWrapper;
    // Built even when withController is false, since the remote's paths all lie in this run's
    // directories.
    controller_ = std::make_unique<ProgramRun>(controller);
    tokenPath_ = controller_->rootDir() + "/token";
    ProgramRun::Options remote;
    remote.program = K47C1_REMOTE_PATH;
    remote.withPicture = false;
    remote.arguments = {"-d",      controller_->workDir(),
                        "-k",      tokenPath_,
                        "-l",      "127.0.0.1:0",
                        "--log",   controller_->rootDir() + "/stdout",
                        "--trace", controller_->rootDir() + "/trace"};
    remote.arguments.insert(remote.arguments.end(), options_.remoteArguments.begin(),
                            options_.remoteArguments.end());
    remote.env = options_.remoteEnv;
    remote_ = std::make_unique<ProgramRun>(remote);
}

bool RemoteSystem::start() {
    // The remote may refuse a request before its body is all sent and close the connection:
    // the client's next write must then fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    if (options_.prepareToken) options_.prepareToken(tokenPath_);
    if (options_.withController) {
        controller_->start();
        if (!controller_->waitUntilReady()) return false;
    }
    remote_->start();
    const std::regex ready("open http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    bool listening = remote_->waitFor([&] {
        std::string out = remote_->stdoutText();
        // A remote that has exited ends the wait at once; port_ then keeps its -1 and start()
        // returns false.
        if (!std::regex_search(out, match, ready)) return !remote_->running();
        // match points into out, so the port is converted before out goes out of scope.
        port_ = std::stoi(match[1]);
        return true;
    });
    return listening && port_ > 0;
}

std::string RemoteSystem::token() const {
    std::string content = readFile(tokenPath_);
    // Without a newline find() gives npos, and the whole content is the token.
    return content.substr(0, content.find('\n'));
}

std::unique_ptr<httplib::Client> RemoteSystem::client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(30, 0);
    return client;
}

httplib::Result RemoteSystem::postJson(const std::string& path, const std::string& body,
                                       httplib::Headers extra) const {
    httplib::Headers headers = bearer();
    // Headers is a multimap: an extra Authorization is added beside the bearer token, not put in
    // its place.
    headers.insert(extra.begin(), extra.end());
    return client()->Post(path.c_str(), headers, body, "application/json");
}

nlohmann::json RemoteSystem::state() const {
    auto result = client()->Get("/api/state", bearer());
    if (!result || result->status != 200) return nullptr;
    // With exceptions off, a malformed body gives a discarded value, which is no object either.
    return nlohmann::json::parse(result->body, nullptr, false);
}

bool RemoteSystem::waitForState(const std::function<bool(const nlohmann::json&)>& condition,
                                std::chrono::milliseconds timeout) {
    return remote_->waitFor(
        [&] {
            nlohmann::json current = state();
            // A failed request or unreadable answer counts as not yet, so condition is given
            // objects only.
            return current.is_object() && condition(current);
        },
        timeout);
}

std::string RemoteSystem::remoteOutput() const {
    return remote_->stdoutText() + remote_->stderrText();
}
