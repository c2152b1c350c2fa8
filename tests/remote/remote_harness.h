// The controller on the simulated board with k47c1-remote beside it, as a user starts
// them: the remote serves the controller's working directory, its log and its trace.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "program_harness.h"

struct RemoteSystemOptions {
    std::map<std::string, std::string> simEnv = {{"K47_SIM_SPEED", "2000"},
                                                 {"K47_SIM_HALT_AFTER", "never"}};
    bool withController = true;                    // false: nobody takes the commands
    std::vector<std::string> controllerWrapper;    // runs the controller, e.g. a restart loop
    std::vector<std::string> remoteArguments;      // beyond -d, -k, -l, --log and --trace
    std::map<std::string, std::string> remoteEnv;  // e.g. a preloaded stand-in
    std::function<void(const std::string& tokenPath)> prepareToken;  // before the start
};

class RemoteSystem {
  public:
    using Options = RemoteSystemOptions;
    explicit RemoteSystem(Options options = Options());

    // Starts both and waits until the remote listens; false if it does not.
    bool start();
    // The token as the remote created or read it.
    std::string token() const;
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token()}}; }
    std::unique_ptr<httplib::Client> client() const;
    // Posts body as JSON with the bearer token and any extra headers.
    httplib::Result postJson(const std::string& path, const std::string& body,
                             httplib::Headers extra = {}) const;
    // The state, through the API.
    nlohmann::json state() const;
    // Waits until the remote's state satisfies condition.
    bool waitForState(const std::function<bool(const nlohmann::json&)>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // What the remote printed on both of its outputs.
    std::string remoteOutput() const;

    ProgramRun& controller() { return *controller_; }
    ProgramRun& remote() { return *remote_; }
    int port() const { return port_; }
    const std::string& tokenPath() const { return tokenPath_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    Options options_;
    std::unique_ptr<ProgramRun> controller_;
    std::unique_ptr<ProgramRun> remote_;
    std::string tokenPath_;
    int port_ = -1;
};
