// The web remote: one page and a small JSON API that turn what a user picks into command
// lines and hand them to the controller one at a time through its working directory.
//
//   k47c1-remote -d DIR [-l ADDRESS:PORT] -k TOKEN_FILE [--log FILE] [--trace FILE]
//                [--allow-host NAME]... [--full-speed M_PER_S] [--track-width M]
//                [--seat-idle SECONDS] [--camera DEVICE [--camera-size WxH] [--camera-rate N]
//                [--camera-viewers N] [--camera-pictures DIR]] [--camera-list]
//                [--trusted-proxy ADDRESS]...
//
// Only a holder of the token drives: the page signs in with it for a session cookie,
// scripts send it as a bearer token; one of them at a time holds the wheel. Exit status 2
// on bad usage, 1 when it cannot start.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access.h"
#include "camera_capture.h"
#include "camera_pictures.h"
#include "command_encoding.h"
#include "command_json.h"
#include "command_queue.h"
#include "driver_seat.h"
#include "http_server.h"
#include "page_files.h"
#include "program_info.h"
#include "replay_download.h"
#include "request_checks.h"
#include "vehicle_stop.h"
#include "vehicle_watch.h"

namespace {

namespace cs = commandsource;
using nlohmann::json;
using remote::Request;
using remote::Response;

// Turns web requests for one vehicle into command lines, and the vehicle's state into JSON. The
// server passes each request to checkRequest() before its body is read, then to routeRequest(),
// which finds the handler in the same route table. The handlers share one Remote: they claim the
// seat, add to the command queue, or read the watch. Changes::announce() makes the server send its
// event streams a fresh stateJson(). main() builds the parts in the order they need each other and
// runs the server on its own thread, with a watcher thread and a signal thread beside it.
constexpr size_t maxBodyBytes = 4096;
// As many live views as a classroom opens; each is a connection, not a thread.
constexpr size_t maxEventStreams = 64;
// The watcher thread's pause between polls. It bounds how late a changed file, an expired seat or
// a finished command is noticed, and how long the end of the program waits for that thread.
constexpr auto watchInterval = std::chrono::milliseconds(200);
// How often the watcher saves the sessions. A sudden end loses about a minute of their use at
// most; an ordinary end saves them once more in main().
constexpr auto sessionSaveInterval = std::chrono::seconds(60);
// Often enough for a page to see a lost remote within two seconds: it waits 1.3 s.
constexpr auto streamKeepAlive = std::chrono::milliseconds(500);

// Filled by parseSettings() before main() starts a thread, then read by handlers and threads
// without a lock, so nothing may change it later.
struct Settings {
    std::string dir;
    std::string host = "127.0.0.1";
    int port = 8047;
    std::string tokenFile;
    std::string logPath;
    std::string tracePath;
    std::vector<std::string> allowedHosts;
    std::vector<std::string> trustedProxies;  // whose X-Forwarded-For names the client
    // Given both to the watch and to the replay maker, so that the two work from the same wheel
    // speed and track width.
    tracetool::VehicleGeometry geometry;
    long seatIdleS = 60;            // the wheel is let go after this long without a command
    remote::CameraSettings camera;  // no device: no camera
    // Becomes the server's maxFrameStreams, which enforces it; stateJson() tells the page the same
    // number.
    size_t cameraViewers = 4;
    // Empty means no pictures are taken. parseSettings() refuses a directory here without a camera
    // device.
    std::string picturesDir;
    // Lifts the need for -d and -k, as main() ends after printing the list.
    bool listCameras = false;
};

// Wakes the event streams whenever anything they show has changed.
class Changes {
  public:
    // Given the server shortly before run() and nullptr after it; an announcement outside that
    // span does nothing.
    void attach(remote::HttpServer* server) { server_ = server; }
    void announce() {
        // Read once, so that the test and the call use the same pointer even if main() detaches
        // the server between them.
        remote::HttpServer* server = server_;
        if (server != nullptr) server->announce();
    }

  private:
    // Atomic because main() sets it while the camera's thread or the watcher may be announcing.
    std::atomic<remote::HttpServer*> server_{nullptr};
};

// What the handlers, the watcher thread and the callbacks share. The lambdas made in main() hold
// references to it, so it must outlive the server and both threads. The pointers are null until
// main() fills them; camera and pictures stay null unless the settings ask for them.
struct Remote {
    Settings settings;
    // Read from its file once at the start, so a changed token file counts only after a restart.
    std::string token;
    // The wheel holder's session is never pushed out: it can always Stop.
    remote::SessionStore sessions{
        [this](const std::string& id) { return seat != nullptr && seat->holds(id); }};
    // One throttle for both ways in: a wrong token counts against its address whether it came by
    // the sign-in form or as a bearer token.
    remote::LoginThrottle throttle;
    // Made before the sessions are read from their file, since each of those is named in it; until
    // then the test for null above keeps the session store from using it.
    std::unique_ptr<remote::DriverSeat> seat;
    Changes changes;
    // Ends the watcher's loop and, through the streamAllowed hook, the event and camera streams.
    std::atomic<bool> stopping{false};
    std::unique_ptr<remote::VehicleWatch> watch;
    std::unique_ptr<cs::CommandQueue> queue;
    std::unique_ptr<remote::VehicleStop> stop;
    remote::HttpServer* server = nullptr;  // for the answers made beside it
    remote::ReplayMaker replays;
    std::unique_ptr<remote::CameraCapture> camera;
    std::unique_ptr<remote::PictureStore> pictures;
};

// --- Responses ---------------------------------------------------------------------------

void sendJson(Response& res, int status, const json& body) {
    res.status = status;
    // Text from the shared files may hold any byte: what is not UTF-8 is shown replaced.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The common form of a refusal, an object with one error member. handleStop() builds its own,
// because its failures also carry the count of cancelled commands.
void sendError(Response& res, int status, const std::string& message) {
    sendJson(res, status, {{"error", message}});
}

// The note and sentMsAgo are left out when they do not apply, so a reader must allow for their
// absence.
json entryJson(const cs::CommandEntry& entry) {
    json item = {{"id", entry.id}, {"line", entry.line}, {"state", cs::stateName(entry.state)}};
    if (!entry.note.empty()) item["note"] = entry.note;
    // An age is sent instead of a time because steady_clock means nothing outside this process,
    // and the page's clock may differ from ours. A command handed over 1.5 s ago gives 1500.
    if (entry.state == cs::CommandState::sent) {
        // For a page opened midway: how long ago the controller was handed it.
        item["sentMsAgo"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - entry.sentAt)
                                .count();
    }
    return item;
}

// Who the seat knows the asker as: its session, or a script with the token.
std::string seatKey(Remote& app, const Request& req) {
    // The request must have passed checkRequest() already: whoever has no open session is taken
    // here for a script that showed the token.
    std::string session = remote::sessionIdFromCookies(req.get_header_value("Cookie"));
    // All scripts share one key, so to the seat they are a single driver. A stale cookie beside a
    // valid bearer token also ends up here.
    return !session.empty() && app.sessions.isOpen(session) ? session : remote::scriptKey;
}

// Builds the answer of /api/state and the message of the event streams, so both show the same. It
// is made for one asker, because the view of the seat depends on who asks.
json stateJson(Remote& app, const Request& req) {
    // Taken once, so that the controller's word, the queue and the history below agree with each
    // other.
    cs::QueueSnapshot commands = app.queue->snapshot();
    // The watch's object is the base; the members set below are added to it and would replace any
    // of the same name.
    json state = app.watch->snapshot();
    const char* controller = "Free";
    // The order of the tests is their precedence. A held queue with three commands in it reads
    // Stopped, not Busy, and with an empty queue the watch still decides between Busy and Free.
    if (commands.held) {
        controller = "Stopped";  // until the controller is ready again
    } else if (commands.notResponding) {
        controller = "Not responding";
    } else if (!commands.queue.empty() || app.watch->looksBusy()) {
        controller = "Busy";
    }
    state["controller"] = controller;
    // Set to an array first, so that an empty queue is sent as [] and not left out; the history is
    // treated alike.
    state["queue"] = json::array();
    for (const auto& entry : commands.queue) state["queue"].push_back(entryJson(entry));
    state["history"] = json::array();
    for (const auto& entry : commands.history) state["history"].push_back(entryJson(entry));
    state["seat"] = app.seat->view(seatKey(app, req));
    if (app.camera) {
        remote::CameraStatus camera = app.camera->status();
        // Indexed by the number of the camera's state, so the names must stand in the order of
        // that enum, and a new state needs its name here at the same place.
        static const char* const names[] = {"starting", "streaming", "missing", "lost", "unusable"};
        state["camera"] = {{"state", names[int(camera.state)]},
                           {"message", camera.message.empty() ? "starting" : camera.message},
                           {"viewers", app.settings.cameraViewers}};
    } else {
        // Null says that no camera is set up, which differs from one that is missing or lost.
        state["camera"] = nullptr;
    }
    return state;
}

// --- Handlers ----------------------------------------------------------------------------

void servePageFile(Remote&, const Request& req, Response& res) {
    // Only "/" is a route. A request for /index.html itself gets 404 from checkRequest() and does
    // not come here.
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    // The path is only compared with the names in the built-in table and never opens a file, so
    // what is not listed there cannot be served.
    for (size_t i = 0; i < remote::pageFileCount; ++i) {
        const remote::PageFile& file = remote::pageFiles[i];
        if (path == file.path) {
            // The bytes go out by pointer, without a copy, so the table must outlive the server.
            res.set_static_content(reinterpret_cast<const char*>(file.data), file.size,
                                   file.contentType);
            return;
        }
    }
    sendError(res, 404, "no such file");
}

// Page scripts cannot read the cookie, and the browser leaves it out of requests that other sites
// start. Without Max-Age it lasts as long as the browser keeps session cookies; with expire,
// Max-Age=0 deletes it, which works only while name and Path match those it was set with.
std::string sessionCookie(const std::string& id, bool expire) {
    return std::string(remote::sessionCookieName) + "=" + id +
           "; HttpOnly; SameSite=Strict; Path=/" + (expire ? "; Max-Age=0" : "");
}

// Parses the body as a JSON object; answers 400 itself when it is not one.
bool parseBody(const Request& req, Response& res, json& body) {
    // The false turns exceptions off: a malformed or empty body gives a discarded value, which the
    // next test catches.
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

// The wait is given twice, in the header for programs and in the message for people.
void refuseForNow(Response& res, long retryAfterS) {
    res.set_header("Retry-After", std::to_string(retryAfterS));
    sendError(res, 429,
              "too many wrong tokens from this address; try again in " +
                  std::to_string(retryAfterS) + " s");
}

// Says who guessed wrong: the first wrong token after a quiet minute at once, the rest
// counted and told once a minute, so that a crowd of guessers neither fills the output nor
// holds up the server's one thread on it.
void noteWrongToken(const std::string& address) {
    using std::chrono::steady_clock;
    // These statics need no lock, because tokens are checked only on the server's one thread.
    static steady_clock::time_point lastNote;
    static long heldBack = 0;
    static std::string lastAddress;
    steady_clock::time_point now = steady_clock::now();
    // A zero time means that nothing was noted yet. With wrong tokens at 0, 10 and 70 s, the first
    // is printed, the second is counted, and the third prints "1 more" and then itself.
    const bool quiet =
        lastNote.time_since_epoch().count() == 0 || now - lastNote >= std::chrono::minutes(1);
    if (!quiet) {
        ++heldBack;
        lastAddress = address;
        return;
    }
    if (heldBack > 0) {
        printf("k47c1-remote: %ld more wrong tokens since the last note, the last from %s\n",
               heldBack, lastAddress.c_str());
    }
    printf("k47c1-remote: wrong token from %s\n", address.c_str());
    lastNote = now;
    heldBack = 0;
}

// Checks a token from address against ours, slowing down whoever guesses.
bool checkToken(Remote& app, const std::string& address, const std::string& candidate,
                Response& res) {
    // Whenever this function returns false the answer, 429 or 401, is already in res, and the
    // caller has only to return.
    long retryAfterS = 0;
    // Asked before the token is looked at: an address that is held off gets 429 even for the right
    // token, so the answer tells a guesser nothing.
    if (!app.throttle.admit(address, retryAfterS)) {
        refuseForNow(res, retryAfterS);
        return false;
    }
    // The time this takes must not tell how much of a guess was right, so a plain string
    // comparison will not do here.
    if (remote::equalInConstantTime(candidate, app.token)) {
        app.throttle.recordSuccess(address);
        return true;
    }
    app.throttle.recordFailure(address);
    noteWrongToken(address);
    sendError(res, 401, "wrong token");
    return false;
}

// Trades the token for a session cookie. A body of the wrong form is refused before checkToken(),
// so it does not count as a wrong guess.
void handleLogin(Remote& app, const Request& req, Response& res) {
    json body;
    if (!parseBody(req, res, body)) return;
    if (!body.contains("token") || !body["token"].is_string() || body.size() != 1) {
        sendError(res, 400, "token: give it alone, as a string");
        return;
    }
    if (!checkToken(app, req.remote_addr, body["token"].get<std::string>(), res)) return;
    const std::string label =
        remote::describeClient(req.get_header_value("User-Agent"), req.remote_addr, time(nullptr));
    std::string id;
    switch (app.sessions.open(label, id)) {
        case remote::SessionStore::Opened::opened:
            break;
        case remote::SessionStore::Opened::full:
            res.set_header("Retry-After", "10");
            sendError(res, 503, "every session is in use; sign out elsewhere or try again soon");
            return;
        case remote::SessionStore::Opened::noRandom:
            sendError(res, 500, "no random bytes for a session");
            return;
    }
    // The label is filed under the id that seatKey() later returns for this session. main() does
    // the same for the sessions it reads back from their file.
    app.seat->name(id, label);
    res.set_header("Set-Cookie", sessionCookie(id, false));
    res.status = 204;
}

void handleLogout(Remote& app, const Request& req, Response& res) {
    // The seat comes before the session is closed: seatKey() finds a session only while it is
    // open, and afterwards would give the scripts' key and so release the wrong driver.
    app.seat->release(seatKey(app, req), true);
    app.changes.announce();
    app.sessions.close(remote::sessionIdFromCookies(req.get_header_value("Cookie")));
    res.set_header("Set-Cookie", sessionCookie("", true));
    res.status = 204;
    app.changes.announce();  // its event streams end
}

void handleState(Remote& app, const Request& req, Response& res) {
    sendJson(res, 200, stateJson(app, req));
}

// Encodes the command, claims the seat and queues the line, in that order; the first step that
// fails answers and ends it.
void handleCommand(Remote& app, const Request& req, Response& res) {
    json body;
    if (!parseBody(req, res, body)) return;
    cs::CommandRequest request;
    std::string error;
    std::string line;
    // Both calls leave their reason in error. They come before the claim, so that a malformed
    // command never touches the seat.
    if (!cs::requestFromJson(body, request, error) || !cs::encodeCommand(request, line, error)) {
        sendError(res, 400, error);
        return;
    }
    std::string reason;
    if (!app.seat->claim(seatKey(app, req), reason)) {
        sendError(res, 409, reason);
        return;
    }
    // Announced before the queue is asked, so that the other pages see who has the wheel even when
    // the queue then refuses the command.
    app.changes.announce();
    uint64_t id = 0;
    cs::Admission admission = app.queue->add(line, cs::carryOutTimeUs(request), id);
    if (admission == cs::Admission::stopped) {
        sendError(res, 409,
                  "stopped: the vehicle was stopped (" + app.queue->snapshot().stoppedBy +
                      "); commands are taken again once the controller is ready");
        app.changes.announce();
        return;
    }
    if (admission == cs::Admission::full) {
        sendError(res, 503, "the queue is full");
        return;
    }
    // 202 because the command is only queued so far. The id lets the caller follow it through the
    // queue and the history of the state.
    sendJson(res, 202, {{"id", id}, {"line", line}});
}

// Does not ask for the seat, so whoever is signed in may do this, not just the driver.
void handleCancel(Remote& app, const Request&, Response& res) {
    sendJson(res, 200, {{"cancelled", app.queue->cancelQueued()}});
}

void handleSeatRelease(Remote& app, const Request& req, Response& res) {
    app.seat->release(seatKey(app, req));
    app.changes.announce();
    res.status = 204;
}

// Asked for on the page first; the one who held the wheel is told.
void handleSeatTake(Remote& app, const Request& req, Response& res) {
    app.seat->takeOver(seatKey(app, req));
    app.changes.announce();
    res.status = 204;
}

void handlePath(Remote& app, const Request&, Response& res) {
    sendJson(res, 200, {{"path", app.watch->path()}});
}

void handleBattery(Remote& app, const Request&, Response& res) {
    sendJson(res, 200, app.watch->batteryHistory());
}

// Made beside the serving, which answers everything else meanwhile.
void handleReplay(Remote& app, const Request& req, Response& res) {
    // The callback below runs on another thread when this function may have returned, so it takes
    // the server and the connection's number by value and must not touch req or res.
    remote::HttpServer* server = app.server;
    const uint64_t connection = req.connection;
    bool started =
        app.replays.start(app.settings.tracePath, app.settings.geometry, app.settings.picturesDir,
                          [server, connection](remote::Replay& made) {
                              Response answer;
                              if (made.made) {
                                  answer.set_header("Content-Disposition",
                                                    "attachment; filename=\"k47c1-replay.html\"");
                                  // Set with an empty text for the sake of the content type; the
                                  // page itself is moved in by the swap.
                                  answer.set_content(std::string(), "text/html; charset=utf-8");
                                  answer.body.swap(made.page);  // megabytes, not copied
                              } else {
                                  sendError(answer, made.status, made.error);
                              }
                              // The client may have left meanwhile; the answer is then dropped. As
                              // connection numbers are not used twice, it cannot reach somebody
                              // else.
                              server->complete(connection, std::move(answer));
                          });
    if (!started) {
        sendError(res, 503, "another replay is being made; try again in a moment");
        return;
    }
    // Set only once a replay has started: it makes the connection wait for complete(), which
    // nobody would call after a refused start.
    res.deferred = true;
}

// Stops the vehicle wherever the controller is; the body, if any, is an empty object.
void handleStop(Remote& app, const Request& req, Response& res) {
    json body;
    // Stop has to work without any content, so a missing body passes. Anything beyond {} is
    // refused, so that no member is silently ignored.
    if (!req.body.empty()) {
        if (!parseBody(req, res, body)) return;
        if (!body.empty()) {
            sendError(res, 400, "the body must be empty or {}");
            return;
        }
    }
    // The seat is not asked: everyone signed in may stop the vehicle, whoever is driving.
    remote::StopReport report = app.stop->stop();
    const cs::StopResult& controller = report.controller;
    json answer = {{"cancelled", report.commands.cancelled}, {"stopped", false}};
    // Without a default, a compiler that warns about unhandled enum values points here when an
    // outcome is added.
    switch (controller.outcome) {
        case cs::StopOutcome::nothingUnderWay:
            answer["message"] = "nothing was under way; the queue is empty";
            break;
        // Answered with 200 while stopped stays false; the lowBattery member lets the page tell
        // this from a stop.
        case cs::StopOutcome::lowBattery:
            answer["message"] = controller.message;
            answer["pid"] = controller.pid;
            answer["lowBattery"] = true;
            break;
        // Both give the same answer, so a second press of Stop succeeds like the first.
        case cs::StopOutcome::signalled:
        case cs::StopOutcome::stoppedAlready:
            answer["stopped"] = true;
            answer["pid"] = controller.pid;
            // An id of 0 stands for no command and is sent as null, so that the page does not look
            // for a command 0.
            answer["stoppedId"] =
                report.commands.stoppedId == 0 ? json(nullptr) : json(report.commands.stoppedId);
            if (!controller.line.empty()) answer["line"] = controller.line;
            answer["message"] = controller.message;
            break;
        // The controller was not stopped, hence 409, but the count of cancelled commands still
        // goes along, because the queue may have been emptied all the same.
        case cs::StopOutcome::noController:
        case cs::StopOutcome::notController:
        case cs::StopOutcome::notPermitted:
        case cs::StopOutcome::failed:
            answer["error"] = "not stopped: " + controller.message;
            if (controller.pid > 0) answer["pid"] = controller.pid;
            sendJson(res, 409, answer);
            return;
    }
    sendJson(res, 200, answer);
}

// Where the token is, for the sign-in form: never the token itself.
void handleSignInHelp(Remote& app, const Request&, Response& res) {
    sendJson(res, 200, {{"tokenFile", app.settings.tokenFile}});
}

// Server-Sent Events: the whole state at once, then again on every change, for as long as
// the request's credentials hold (the server keeps the connection).
void handleEvents(Remote&, const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    // The flag is all the server needs: it keeps the connection and gets each message from the
    // streamMessage hook.
    res.eventStream = true;
}

// The camera's newest frames, each as it comes, for as long as the credentials hold.
void handleCamera(Remote& app, const Request&, Response& res) {
    if (!app.camera) {
        sendError(res, 404, "no camera is set up here (k47c1-remote --camera DEVICE)");
        return;
    }
    // The number of viewers is not checked here; the server itself answers 503 beyond
    // maxFrameStreams.
    res.frameStream = true;
}

// --- Routes and the checks every request passes ------------------------------------------

enum class Access { open, session };

// One row of the table that checkRequest() and routeRequest() both read, so that a path cannot be
// served without the checks its row asks for.
struct Route {
    const char* method;
    const char* path;
    // Open needs no credentials; session takes a session cookie or the token as a bearer.
    Access access;
    bool changes;  // needs a JSON body and, when an Origin is given, our own
    void (*handle)(Remote&, const Request&, Response&);
};

// Paths are compared whole and without their query. HEAD counts as GET and needs no row. A new row
// that changes anything must have true in its fourth column, or neither its origin nor its content
// type is checked.
const Route routes[] = {
    {"GET", "/", Access::open, false, servePageFile},
    {"GET", "/remote.css", Access::open, false, servePageFile},
    {"GET", "/remote.js", Access::open, false, servePageFile},
    {"GET", "/events.js", Access::open, false, servePageFile},
    {"GET", "/camera.js", Access::open, false, servePageFile},
    {"GET", "/api/sign-in", Access::open, false, handleSignInHelp},
    {"POST", "/api/login", Access::open, true, handleLogin},
    {"POST", "/api/logout", Access::session, true, handleLogout},
    {"GET", "/api/state", Access::session, false, handleState},
    {"GET", "/api/events", Access::session, false, handleEvents},
    {"POST", "/api/commands", Access::session, true, handleCommand},
    {"POST", "/api/commands/cancel", Access::session, true, handleCancel},
    {"POST", "/api/seat/release", Access::session, true, handleSeatRelease},
    {"POST", "/api/seat/take", Access::session, true, handleSeatTake},
    {"GET", "/api/path", Access::session, false, handlePath},
    {"GET", "/api/battery", Access::session, false, handleBattery},
    {"GET", "/api/replay", Access::session, false, handleReplay},
    {"GET", "/api/camera", Access::session, false, handleCamera},
    {"POST", "/api/stop", Access::session, true, handleStop},
};

// Tests the same credentials as checkRequest(), but neither answers nor counts a wrong token,
// because the server asks this through its hooks beside the check, for streams again and again.
bool isAuthorised(Remote& app, const Request& req) {
    std::string session = remote::sessionIdFromCookies(req.get_header_value("Cookie"));
    if (!session.empty() && app.sessions.isOpen(session)) return true;
    std::string bearer = remote::bearerToken(req.get_header_value("Authorization"));
    return !bearer.empty() && remote::equalInConstantTime(bearer, app.token);
}

// The one place where requests are refused; true means refused.
bool checkRequest(Remote& app, const Request& req, Response& res) {
    // Returns true so that a check can answer and end the function in one statement.
    auto refuse = [&](int status, const std::string& message) {
        sendError(res, status, message);
        return true;
    };
    // Comes first, so that a page under a foreign name that resolves to this machine gets nothing,
    // not even the open routes.
    if (!remote::isAllowedHost(req.get_header_value("Host"), app.settings.allowedHosts)) {
        return refuse(403, "this host name is not served here");
    }
    // Checked before any of the body is read. A chunked body has no length to check, and
    // the server's payload limit does not bound it.
    if (req.has_header("Transfer-Encoding")) {
        return refuse(411, "a body must come with its length");
    }
    // Exactly 4096 bytes pass and 4097 do not. main() gives the server the same bound.
    if (req.contentLength > maxBodyBytes) {
        return refuse(413, "the body is larger than 4 KiB");
    }
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    // Tells a wrong method from a wrong path: GET /api/stop finds the path but no route and gets
    // 405, while a path in no row gets 404.
    bool pathKnown = false;
    for (const Route& candidate : routes) {
        if (req.path != candidate.path) continue;
        pathKnown = true;
        if (method == candidate.method) route = &candidate;
    }
    if (route == nullptr) {
        return pathKnown ? refuse(405, "method not allowed") : refuse(404, "no such path");
    }
    if (route->changes) {
        // A request without an Origin passes, since scripts outside a browser usually send none.
        if (req.has_header("Origin") &&
            !remote::isSameOrigin(req.get_header_value("Origin"), req.get_header_value("Host"))) {
            return refuse(403, "requests from other sites are refused");
        }
        // An HTML form cannot send this type, which keeps plain forms on other sites out. It is
        // asked of an empty body too, as for /api/stop.
        if (!remote::isJsonContentType(req.get_header_value("Content-Type"))) {
            return refuse(415, "the body must be application/json");
        }
    }
    if (route->access == Access::session) {
        std::string session = remote::sessionIdFromCookies(req.get_header_value("Cookie"));
        // An open session decides at once. A stale cookie does not refuse the request yet, as a
        // bearer token may still come with it.
        if (!session.empty() && app.sessions.isOpen(session)) return false;
        std::string bearer = remote::bearerToken(req.get_header_value("Authorization"));
        // No token at all is not a guess: it gets 401 without counting against the address.
        if (bearer.empty()) return refuse(401, "sign in first");
        // A wrong bearer token is a guess like a wrong sign-in.
        if (!checkToken(app, req.remote_addr, bearer, res)) return true;
    }
    return false;
}

void routeRequest(Remote& app, const Request& req, Response& res) {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const Route& route : routes) {
        if (req.path == route.path && method == route.method) {
            route.handle(app, req, res);
            return;
        }
    }
    // checkRequest() has refused unknown paths already, so this is reached only if the two lookups
    // come to differ.
    sendError(res, 404, "no such path");
}

// The lambdas keep a reference to app, which therefore has to outlive the server; in main() it is
// declared first and so destroyed last.
remote::ServerHooks serverHooks(Remote& app) {
    remote::ServerHooks hooks;
    hooks.check = [&app](const Request& req, Response& res) { return checkRequest(app, req, res); };
    hooks.handle = [&app](const Request& req, Response& res) { routeRequest(app, req, res); };
    hooks.trusted = [&app](const Request& req) { return isAuthorised(app, req); };
    // Made anew for each stream's own request, because the seat looks different to the one who
    // holds it.
    hooks.streamMessage = [&app](const Request& req) {
        return stateJson(app, req).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // Signing out, a session that ends and the end of the program all close a stream that is
    // already open through this test.
    hooks.streamAllowed = [&app](const Request& req) {
        return !app.stopping && isAuthorised(app, req);
    };
    hooks.trustedProxies = app.settings.trustedProxies;
    // The policy allows only the page's own files and no inline script or style, so code for the
    // page has to stay in files of its own. Images may also come from data: and blob: addresses.
    hooks.defaultHeaders = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'"},
    };
    return hooks;
}

// --- Start-up ----------------------------------------------------------------------------

constexpr const char* usageText =
    "usage: k47c1-remote -d DIR [-l ADDRESS:PORT] -k TOKEN_FILE [--log FILE] [--trace FILE]\n"
    "                    [--allow-host NAME]... [--full-speed M_PER_S] [--track-width M]\n"
    "                    [--seat-idle SECONDS] [--camera DEVICE [--camera-size WxH]\n"
    "                    [--camera-rate N] [--camera-viewers N] [--camera-pictures DIR]]\n"
    "                    [--camera-list] [--trusted-proxy ADDRESS]...\n";

// The defaults named here are only text: a change of one in Settings has to be made here as well.
constexpr const char* optionsText =
    "Serves the vehicle's page and API, and hands each command to the controller in DIR.\n"
    "  -d DIR               the controller's working directory\n"
    "  -l ADDRESS:PORT      where to listen (default 127.0.0.1:8047; port 0: any free one)\n"
    "  -k TOKEN_FILE        the token to sign in with, made mode 0600 when missing\n"
    "  --log FILE           the controller's log, to show\n"
    "  --trace FILE         the board trace, to show and replay\n"
    "  --allow-host NAME    a host name by which the page may be reached, beside addresses\n"
    "  --full-speed M_PER_S a wheel's speed at full pulse (default 0.2)\n"
    "  --track-width M      the distance between the wheels (default 0.15)\n"
    "  --seat-idle SECONDS  the wheel is let go after this long without a command (60)\n"
    "  --camera DEVICE      the USB camera (MJPEG) to show, e.g. /dev/v4l/by-id/...\n"
    "  --camera-size WxH    its frame size (default 640x480)\n"
    "  --camera-rate N      frames a second at most (default 15)\n"
    "  --camera-viewers N   how many may watch at once (default 4)\n"
    "  --camera-pictures DIR  a picture at the end of every command, the latest 500\n"
    "  --camera-list        say what the camera (or each /dev/video*) offers, and end\n"
    "  --trusted-proxy ADDRESS  a reverse proxy whose X-Forwarded-For names the client\n"
    "  --help               show this help\n"
    "  --version            show the version\n";

// Splits at the last colon, so that IPv6 works in brackets: "[::1]:8047" gives the host ::1 and
// the port 8047. The settings are changed only when the whole text is good.
bool parseListen(const std::string& text, Settings& settings) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    // A missing port needs its own test: strtol() makes 0 of an empty text, which would pass for
    // "any free port".
    if (text.size() == colon + 1 || *end != '\0' || port < 0 || port > 65535 || host.empty()) {
        return false;
    }
    settings.host = host;
    settings.port = int(port);
    return true;
}

// Returns the exit status for bad usage, so that a caller can print and return in one step. The
// message is empty when getopt_long() has already printed its own.
int usageError(const std::string& message) {
    if (!message.empty()) fprintf(stderr, "k47c1-remote: %s\n", message.c_str());
    fputs(usageText, stderr);
    return 2;
}

// Gives 0 to go on, -1 when --help or --version was answered, and 2 on bad usage; main() turns -1
// into a successful exit.
int parseSettings(int argc, char** argv, Settings& settings) {
    enum {
        // Starts above every character value, so that a long option is never mistaken for d, l, k
        // or the '?' of an error.
        logOption = 256,
        traceOption,
        allowHostOption,
        fullSpeedOption,
        trackWidthOption,
        seatIdleOption,
        cameraOption,
        cameraSizeOption,
        cameraRateOption,
        cameraViewersOption,
        cameraPicturesOption,
        cameraListOption,
        trustedProxyOption,
        helpOption,
        versionOption
    };
    const option longOptions[] = {
        {"log", required_argument, nullptr, logOption},
        {"trace", required_argument, nullptr, traceOption},
        {"allow-host", required_argument, nullptr, allowHostOption},
        {"full-speed", required_argument, nullptr, fullSpeedOption},
        {"track-width", required_argument, nullptr, trackWidthOption},
        {"seat-idle", required_argument, nullptr, seatIdleOption},
        {"camera", required_argument, nullptr, cameraOption},
        {"camera-size", required_argument, nullptr, cameraSizeOption},
        {"camera-rate", required_argument, nullptr, cameraRateOption},
        {"camera-viewers", required_argument, nullptr, cameraViewersOption},
        {"camera-pictures", required_argument, nullptr, cameraPicturesOption},
        {"camera-list", no_argument, nullptr, cameraListOption},
        {"trusted-proxy", required_argument, nullptr, trustedProxyOption},
        {"help", no_argument, nullptr, helpOption},
        {"version", no_argument, nullptr, versionOption},
        {}};
    // Takes decimal text only if all of it is a number within the bounds: "15" passes and "15x"
    // does not. An overflow is refused too, as strtol() then gives the largest or smallest long.
    auto number = [](const char* text, long low, long high, long& value) {
        char* end = nullptr;
        value = strtol(text, &end, 10);
        return *text != '\0' && *end == '\0' && value >= low && value <= high;
    };
    int choice;
    while ((choice = getopt_long(argc, argv, "d:l:k:", longOptions, nullptr)) != -1) {
        switch (choice) {
            case 'd':
                settings.dir = optarg;
                break;
            case 'l':
                if (!parseListen(optarg, settings)) {
                    return usageError(std::string("-l wants ADDRESS:PORT, not '") + optarg + "'");
                }
                break;
            case 'k':
                settings.tokenFile = optarg;
                break;
            case logOption:
                settings.logPath = optarg;
                break;
            case traceOption:
                settings.tracePath = optarg;
                break;
            case allowHostOption:
                settings.allowedHosts.push_back(optarg);
                break;
            case fullSpeedOption:
                if (!tracetool::parseGeometryValue(optarg, settings.geometry.fullSpeedMps))
                    return usageError(std::string("--full-speed wants m/s above 0, not ") + optarg);
                break;
            case trackWidthOption:
                if (!tracetool::parseGeometryValue(optarg, settings.geometry.trackWidthM))
                    return usageError(std::string("--track-width wants metres above 0, not ") +
                                      optarg);
                break;
            case seatIdleOption: {
                char* end = nullptr;
                settings.seatIdleS = strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || settings.seatIdleS < 1 ||
                    settings.seatIdleS > 86400)
                    return usageError(std::string("--seat-idle wants 1 to 86400 s, not ") + optarg);
                break;
            }
            case cameraOption:
                settings.camera.device = optarg;
                break;
            case cameraSizeOption: {
                unsigned width = 0, height = 0;
                int used = 0;
                // The %n stores how many characters were read and does not count in the result of
                // 2. "640x480" leaves used at 7, the end of the text, while "640x480p" leaves the
                // p and is refused.
                if (sscanf(optarg, "%ux%u%n", &width, &height, &used) != 2 ||
                    optarg[used] != '\0' || width < 16 || width > 4096 || height < 16 ||
                    height > 4096)
                    return usageError(std::string("--camera-size wants WxH, e.g. 640x480, not ") +
                                      optarg);
                settings.camera.width = width;
                settings.camera.height = height;
                break;
            }
            case cameraRateOption: {
                long rate = 0;
                if (!number(optarg, 1, 60, rate))
                    return usageError(std::string("--camera-rate wants 1 to 60 frames/s, not ") +
                                      optarg);
                settings.camera.rate = unsigned(rate);
                break;
            }
            case cameraViewersOption: {
                long viewers = 0;
                if (!number(optarg, 1, 32, viewers))
                    return usageError(std::string("--camera-viewers wants 1 to 32, not ") + optarg);
                settings.cameraViewers = size_t(viewers);
                break;
            }
            case cameraPicturesOption:
                settings.picturesDir = optarg;
                break;
            case cameraListOption:
                settings.listCameras = true;
                break;
            case trustedProxyOption: {
                // Kept in one canonical spelling, so that an address written in another way still
                // matches as text.
                std::string address = remote::canonicalAddress(optarg);
                if (address.empty())
                    return usageError(std::string("--trusted-proxy wants an IP address, not ") +
                                      optarg);
                settings.trustedProxies.push_back(address);
                break;
            }
            case helpOption:
                printf("%s%s", usageText, optionsText);
                return -1;
            case versionOption:
                programinfo::printVersion("k47c1-remote");
                return -1;
            default:
                return usageError("");
        }
    }
    // Listing cameras needs neither directory nor token. With a stray argument it falls through to
    // the error below.
    if (settings.listCameras && optind == argc) return 0;
    if (optind != argc)
        return usageError("unexpected argument '" + std::string(argv[optind]) + "'");
    if (settings.dir.empty()) return usageError("-d DIR is required");
    if (settings.tokenFile.empty()) return usageError("-k TOKEN_FILE is required");
    // An empty --camera= (as a service file gives it) means none.
    if (settings.camera.device.empty() && !settings.picturesDir.empty())
        return usageError("--camera-pictures needs --camera DEVICE");
    return 0;
}

// Takes the port that listen() returned, as the one in the settings may be 0.
std::string addressToOpen(const Settings& settings, int port) {
    std::string host = settings.host;
    // A wildcard address is good for listening but not for opening, so a hint stands in its place.
    if (host == "0.0.0.0" || host == "::") host = "<this machine's address>";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/";
}

// On the camera's thread: its newest frame to the viewers, and a change of its status to the
// page.
void passOnCamera(Remote& app, remote::HttpServer& server) {
    // Kept from call to call without a lock, because only the camera's thread comes here.
    static uint64_t published = 0;
    static remote::CameraState shown = remote::CameraState::starting;
    remote::CameraFrame frame = app.camera->latest();
    // A call may bring only a change of status while the newest frame is still the old one; its
    // number keeps it from being published twice.
    if (frame.jpeg && frame.number != published) {
        published = frame.number;
        server.publishFrame({frame.jpeg, frame.number, frame.dequeued});
    }
    remote::CameraState state = app.camera->status().state;
    // An announcement sends the whole state to every event stream, so it is made on a change of
    // state and not with each frame.
    if (state != shown) {
        shown = state;
        app.changes.announce();
    }
}

// The picture at the end of a command: the camera's newest frame, if it is recent.
void takePicture(Remote& app, bool& failedBefore) {
    remote::CameraFrame frame = app.camera->latest();
    std::string why = "no frame from the camera";
    // An older frame, as when the camera was lost, would show some earlier moment and not the end
    // of this command.
    if (frame.jpeg && std::chrono::steady_clock::now() - frame.dequeued < std::chrono::seconds(2)) {
        std::string error;
        // The picture gets the time of day, while its age above is measured on the steady clock,
        // which a correction of the system time does not move.
        const int64_t unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        if (!app.pictures->save(*frame.jpeg, unixMs, error).empty()) {
            failedBefore = false;
            return;
        }
        why = "cannot write it: " + error;
    }
    // Said once until a picture is taken again.
    if (!failedBefore)
        printf("k47c1-remote: no picture at the end of a command: %s\n", why.c_str());
    failedBefore = true;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a file or a pipe would otherwise wait for a full buffer, and the notes would show
    // up long after their events.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Remote app;
    // -1: answered (--help, --version).
    if (int status = parseSettings(argc, argv, app.settings)) return status < 0 ? 0 : status;
    if (app.settings.listCameras) {
        fputs(remote::describeCameras(app.settings.camera.device).c_str(), stdout);
        return 0;
    }

    // The watch, the stop and the watcher thread all work from this descriptor, so it is closed
    // only after both threads have been joined.
    int dirFd = open(app.settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        fprintf(stderr, "k47c1-remote: %s is not a directory we can open\n",
                app.settings.dir.c_str());
        return 1;
    }
    std::string error;
    if (!remote::loadOrCreateToken(app.settings.tokenFile, app.token, error)) {
        fprintf(stderr, "k47c1-remote: %s\n", error.c_str());
        return 1;
    }

    // The termination signals are taken by one thread of their own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
    // Done before main() starts its threads, which inherit the mask. A signal then stays pending
    // until sigwait() in the stopper takes it, and does not end the process on the spot.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    app.watch = std::make_unique<remote::VehicleWatch>(
        dirFd, app.settings.logPath, app.settings.tracePath, app.settings.geometry);
    // A first look before anyone can connect, so that the first state sent is not an empty one.
    app.watch->poll();
    app.seat = std::make_unique<remote::DriverSeat>(std::chrono::seconds(app.settings.seatIdleS));
    // Kept beside the token, so that a restart signs nobody out.
    if (!app.sessions.useFile(app.settings.tokenFile + ".sessions", error,
                              [&app](const std::string& id, const std::string& label) {
                                  app.seat->name(id, label);
                              })) {
        // Not a reason to give up: the remote serves all the same, and people sign in again after
        // a restart.
        printf("k47c1-remote: sessions are not kept across restarts: %s\n", error.c_str());
    }
    // The queue may report a change before the server exists; Changes drops it, as no server is
    // attached yet.
    app.queue = std::make_unique<cs::CommandQueue>(
        app.settings.dir, [&app] { app.changes.announce(); },
        [](const cs::CommandEntry& entry) {
            printf("k47c1-remote: command %llu '%s': %s%s%s\n", (unsigned long long)entry.id,
                   entry.line.c_str(), cs::stateName(entry.state), entry.note.empty() ? "" : ": ",
                   entry.note.c_str());
        });
    app.stop = std::make_unique<remote::VehicleStop>(dirFd, *app.queue);

    if (!app.settings.picturesDir.empty()) {
        struct stat status;
        // Made when it is not there yet; its parent must be.
        if (mkdir(app.settings.picturesDir.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "k47c1-remote: cannot make %s for the pictures: %s\n",
                    app.settings.picturesDir.c_str(), strerror(errno));
            return 1;
        }
        // EEXIST is also what mkdir() gives for an ordinary file of that name, hence this test. A
        // link to a directory passes, since stat() follows it.
        if (stat(app.settings.picturesDir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            fprintf(stderr, "k47c1-remote: %s is not a directory for the pictures\n",
                    app.settings.picturesDir.c_str());
            return 1;
        }
        app.pictures = std::make_unique<remote::PictureStore>(app.settings.picturesDir);
    }

    remote::ServerLimits limits;
    limits.maxBodyBytes = maxBodyBytes;
    limits.maxEventStreams = maxEventStreams;
    limits.streamKeepAlive = streamKeepAlive;
    limits.maxFrameStreams = app.settings.cameraViewers;
    remote::HttpServer server(limits, serverHooks(app));
    // With port 0 the system chooses, so the port printed below has to be the one returned here.
    int port = server.listen(app.settings.host, app.settings.port);
    if (port < 0) {
        fprintf(stderr, "k47c1-remote: cannot listen on %s port %d\n", app.settings.host.c_str(),
                app.settings.port);
        return 1;
    }
    printf("k47c1-remote: open %s and sign in with the token in %s\n",
           addressToOpen(app.settings, port).c_str(), app.settings.tokenFile.c_str());

    if (!app.settings.camera.device.empty()) {
        // Made first and started afterwards: the callback reads app.camera, which is set only once
        // make_unique() has returned.
        app.camera = std::make_unique<remote::CameraCapture>(
            app.settings.camera, [&app, &server] { passOnCamera(app, server); });
        if (!app.camera->start()) {
            fprintf(stderr, "k47c1-remote: cannot start the camera's thread\n");
            return 1;
        }
    }

    std::thread watcher([&app, dirFd] {
        remote::CommandEndWatch commandEnds(dirFd);
        bool pictureFailed = false;
        auto nextSave = std::chrono::steady_clock::now() + sessionSaveInterval;
        while (!app.stopping) {
            // Kept in a variable and polled first: inside the condition below, a true result
            // before it would skip the watch for that round.
            bool changed = app.watch->poll();
            if (app.stop->poll() || app.seat->expire() || changed) app.changes.announce();
            if (commandEnds.poll() && app.pictures) takePicture(app, pictureFailed);
            if (std::chrono::steady_clock::now() >= nextSave) {
                app.sessions.save();  // their last uses, for their idle limit
                nextSave = std::chrono::steady_clock::now() + sessionSaveInterval;
            }
            std::this_thread::sleep_for(watchInterval);
        }
    });
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        printf("k47c1-remote: stopping on signal %d\n", signal);
        // Set before the announcement and the stop, so that streamAllowed already says no when the
        // server looks at its streams again.
        app.stopping = true;
        app.changes.announce();
        server.stop();
    });

    app.changes.attach(&server);
    // Set before run(), as a replay's handler takes it from here.
    app.server = &server;
    // Serves on this thread until the stopper calls stop() or the server fails; everything below
    // is the way down.
    bool served = server.run();
    app.changes.attach(nullptr);
    // The camera's callback publishes through the server, so it is stopped while the server still
    // exists.
    if (app.camera) app.camera->stop();
    // A replay still being made ends before the server it answers through.
    app.replays.finish();
    if (!app.stopping) {
        // The server ended on its own: let the signal thread go as well.
        app.stopping = true;
        // The signal is blocked in this process and so reaches the sigwait() of the stopper.
        // Without it, the join below would wait for good.
        kill(getpid(), SIGTERM);
    }
    stopper.join();
    watcher.join();
    // Stopped after the watcher has ended, because the watcher polls app.stop, which was built on
    // this queue.
    app.queue->stop();
    app.sessions.save();
    size_t unsent = app.queue->snapshot().queue.size();
    if (unsent > 0) printf("k47c1-remote: %zu queued commands were not sent\n", unsent);
    close(dirFd);
    // A stop by signal counts as success; 1 means that the server could not go on.
    return served ? 0 : 1;
}
