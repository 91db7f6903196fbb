/*
 * Connect opens the socket and starts a reader thread, which cuts the incoming bytes into
 * messages, answers each command by its rule, then records it and wakes the waiting tests. m_mtx
 * guards what the tests and the reader share: messages, held commands, rules, greeting, observer
 * and the closed flag. m_mtxSend guards the socket, so answers from the reader and sends from a
 * test cannot mix. Connect begins with Disconnect, so one engine can connect repeatedly; its rules
 * and recorded messages are kept across connections.
 */
#include "GlyphonTestEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "JsonObjectLength.h"

namespace peers {

namespace {

// The plain texts the service sends; none has a terminator, so they are told apart by their words.
constexpr const char* kServiceWords[] = {"IsAlive", "Exit", "Test4ZETA="};

// Length of the plain text at the start of `rest`: 0 when more bytes are needed to tell.
size_t TextLength(const std::string& rest, bool more) {
    for (const char* word : kServiceWords) {
        const size_t length = std::strlen(word);
        if (rest.compare(0, length, word) == 0) {
            // The two fixed words end at their own length, so "IsAliveExit" comes out as two texts
            // over two calls.
            if (std::strcmp(word, "Test4ZETA=") != 0) {
                return length;
            }
            // An optional minus and the digits belong to the text: "Test4ZETA=-12{" gives 10 + 1 +
            // 2 = 13 and leaves the brace for the next message.
            size_t end = length;
            if (end < rest.size() && rest[end] == '-') {
                ++end;
            }
            while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
                ++end;
            }
            // The number has no terminator: the service sends the text in one piece, so the
            // end of a read ends it.
            return end;
        }
        // A read may end inside a word: "IsAl" matches the start of "IsAlive", so it waits instead
        // of being taken as unknown text.
        if (rest.size() < length && std::string(word).compare(0, rest.size(), rest) == 0) {
            return 0;  // the start of a word
        }
    }
    // Something else: up to the next object.
    const size_t open = rest.find('{');
    // Cut handles a leading brace itself, so a brace found here is at 1 or later and the cut
    // always moves forward. Without a brace, unknown text stays pending while more is set.
    return open == std::string::npos ? (more ? 0 : rest.size()) : open;
}

}  // namespace

// The contains check has to come first: on a const json object, operator[] must not be used with a
// key that is absent.
std::string sServiceMessage::Type() const {
    return json.is_object() && json.contains("type") && json["type"].is_string()
               ? json["type"].get<std::string>()
               : std::string();
}

std::string sServiceMessage::Id() const {
    return json.is_object() && json.contains("_id") && json["_id"].is_string()
               ? json["_id"].get<std::string>()
               : std::string();
}

// Only a JSON integer counts; 2.0 or "2" gives 0, the same as a command without a layer.
int sServiceMessage::LayerId() const {
    if (!json.is_object() || !json.contains("params") || !json["params"].is_object()) {
        return 0;
    }
    const nlohmann::json& params = json["params"];
    return params.contains("layer_id") && params["layer_id"].is_number_integer()
               ? params["layer_id"].get<int>()
               : 0;
}

// Keeps the unfinished tail between calls, so one cutter must see the bytes of one connection in
// order. A read ending in {"type":"DSK_ returns nothing for that part; the call that brings the
// closing brace returns the whole object.
std::vector<sServiceMessage> ServiceMessageCutter::Cut(const char* bytes, size_t length) {
    m_pending.append(bytes, length);
    std::vector<sServiceMessage> messages;
    size_t position = 0;
    while (position < m_pending.size()) {
        const std::string rest = m_pending.substr(position);
        sServiceMessage message;
        size_t taken = 0;
        if (rest[0] == '{') {
            taken = JsonObjectLength(rest);
            if (taken == 0) {
                break;
            }
            message.isObject = true;
            message.text = rest.substr(0, taken);
            // With exceptions turned off, bad JSON gives a discarded value. It becomes null here,
            // so the message is still recorded with its text, but Type() is empty and it gets no
            // answer.
            message.json = nlohmann::json::parse(message.text, nullptr, false);
            if (message.json.is_discarded()) {
                message.json = nullptr;
            }
        } else {
            taken = TextLength(rest, true);
            if (taken == 0) {
                break;
            }
            message.text = rest.substr(0, taken);
        }
        messages.push_back(std::move(message));
        position += taken;
    }
    m_pending.erase(0, position);
    return messages;
}

GlyphonTestEngine::GlyphonTestEngine() {
    // Without a pipe both ends stay -1; poll skips negative descriptors, and the reader then stops
    // through the socket shutdown alone.
    if (pipe2(m_hWake, O_CLOEXEC) != 0) {
        m_hWake[0] = m_hWake[1] = -1;
    }
}

GlyphonTestEngine::~GlyphonTestEngine() {
    // The reader polls the pipe, so it has to be joined before the pipe is closed.
    Disconnect();
    for (int fd : m_hWake) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void GlyphonTestEngine::SetGreeting(std::vector<std::string> texts) {
    std::lock_guard lock(m_mtx);
    m_greeting = std::move(texts);
}

void GlyphonTestEngine::SetRule(const std::string& type, sAnswerRule rule) {
    std::lock_guard lock(m_mtx);
    m_rules[type] = std::move(rule);
}

void GlyphonTestEngine::SetDefaultRule(sAnswerRule rule) {
    std::lock_guard lock(m_mtx);
    m_defaultRule = std::move(rule);
}

// Returns a copy, so the caller can sleep or send without holding m_mtx. A type without its own
// rule gets the default one.
sAnswerRule GlyphonTestEngine::RuleFor(const std::string& type) const {
    std::lock_guard lock(m_mtx);
    const auto found = m_rules.find(type);
    return found != m_rules.end() ? found->second : m_defaultRule;
}

bool GlyphonTestEngine::Connect(uint16_t port, std::chrono::milliseconds bound) {
    Disconnect();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int fd = -1;
    while (true) {
        // Each attempt takes a new socket, since one whose connect failed cannot be portably
        // reused. The deadline is checked after a failure, so even a zero bound gets one attempt.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            break;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Nobody listens yet: the service is still starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int one = 1;
    // Small answers leave at once instead of waiting to be joined with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<std::string> greeting;
    {
        std::lock_guard lock(m_mtx);
        // Cleared before the reader starts; later, it could overwrite a close the new reader has
        // already reported.
        m_bClosed = false;
        greeting = m_greeting;
    }
    {
        // The socket is stored before the reader starts, because Handle answers through m_hSocket.
        std::lock_guard lock(m_mtxSend);
        m_hSocket = fd;
    }
    m_reader = std::thread([this, fd] { ReadLoop(fd); });
    for (const std::string& text : greeting) {
        SendText(text);
    }
    return true;
}

void GlyphonTestEngine::Drop() {
    std::lock_guard lock(m_mtxSend);
    if (m_hSocket >= 0) {
        // Only shuts down: the reader may still be using the descriptor, and closing it would let
        // the number be reused under it. The shutdown makes its recv return 0, which ends the
        // loop.
        shutdown(m_hSocket, SHUT_RDWR);
    }
}

// Stops the reader first and closes the socket last. It joins the reader thread, so it must not be
// called from an observer, which runs on that thread.
void GlyphonTestEngine::Disconnect() {
    Drop();
    if (m_reader.joinable()) {
        if (m_hWake[1] >= 0) {
            const char byte = 1;
            (void)!write(m_hWake[1], &byte, 1);
        }
        m_reader.join();
        if (m_hWake[0] >= 0) {
            char drain[16];
            // If the reader ended because of the socket, the wake byte is still in the pipe and
            // would stop the next connection's reader at once. The zero time-out keeps the read
            // from blocking on an empty pipe.
            while (true) {
                pollfd p{m_hWake[0], POLLIN, 0};
                if (poll(&p, 1, 0) <= 0 || read(m_hWake[0], drain, sizeof(drain)) <= 0) {
                    break;
                }
            }
        }
    }
    std::lock_guard lock(m_mtxSend);
    if (m_hSocket >= 0) {
        close(m_hSocket);
        m_hSocket = -1;
    }
}

bool GlyphonTestEngine::IsConnected() const {
    std::lock_guard lock(m_mtx);
    return m_reader.joinable() && !m_bClosed;
}

// ReadLoop sets the flag however it ends, so this also returns true after a local Drop or
// Disconnect, until the next Connect clears it.
bool GlyphonTestEngine::WaitForClose(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mtx);
    return m_cv.wait_for(lock, bound, [this] { return m_bClosed; });
}

void GlyphonTestEngine::ReadLoop(int fd) {
    ServiceMessageCutter cutter;
    char buffer[8192];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_hWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The wake pipe is checked before the socket, so a stop does not process bytes that are
        // still waiting.
        if (fds[1].revents != 0) {
            break;
        }
        const ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
        if (length <= 0) {
            if (length < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        for (const sServiceMessage& message : cutter.Cut(buffer, static_cast<size_t>(length))) {
            Handle(message);
        }
    }
    std::lock_guard lock(m_mtx);
    m_bClosed = true;
    m_cv.notify_all();
}

void GlyphonTestEngine::Handle(const sServiceMessage& message) {
    std::function<void(const sServiceMessage&)> observer;
    {
        std::lock_guard lock(m_mtx);
        // Copied under the lock and called without it, so an observer may call methods such as
        // Messages() that lock m_mtx themselves.
        observer = m_observer;
    }
    if (observer) {
        observer(message);
    }
    // The answer goes out before the message is recorded, so that a test that saw the command
    // knows its answer is on its way.
    const std::string type = message.Type();
    bool held = false;
    if (!type.empty()) {
        const sAnswerRule rule = RuleFor(type);
        // The sleep blocks the reader, so delays add up: with 100 ms, three commands arriving
        // together are answered after about 100, 200 and 300 ms.
        if (rule.delayMs > 0 && (rule.mode == sAnswerRule::kOk || rule.mode == sAnswerRule::kError)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
        }
        switch (rule.mode) {
            case sAnswerRule::kOk: {
                nlohmann::json data = nlohmann::json::object();
                if (type == "DSK_GetStatus") {
                    data["status"] = rule.status;
                }
                Answer(message.Id(), type, "Ok", data, {}, rule.elapsedMs);
                break;
            }
            case sAnswerRule::kError:
                Answer(message.Id(), type, "Error", {{"layer_id", message.LayerId()}}, rule.message,
                       rule.elapsedMs);
                break;
            case sAnswerRule::kHold:
                held = true;
                break;
            case sAnswerRule::kSilent:
                break;
        }
    }
    std::lock_guard lock(m_mtx);
    // Held and recorded under one lock, so a test woken by WaitForCommand finds the command ready
    // for ReleaseHeld.
    if (held) {
        m_held.push_back(message);
    }
    m_messages.push_back(message);
    m_cv.notify_all();
}

bool GlyphonTestEngine::SendRaw(const std::string& bytes) {
    std::lock_guard lock(m_mtxSend);
    if (m_hSocket < 0) {
        return false;
    }
    // send may take only part: of 10000 bytes with 4000 taken, the next round passes the remaining
    // 6000. The lock spans all rounds, so no other message gets in between. MSG_NOSIGNAL turns a
    // broken link into a false result instead of a signal that ends the process.
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(m_hSocket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool GlyphonTestEngine::Answer(const std::string& id, const std::string& type, const std::string& status,
                               const nlohmann::json& data, const std::string& message, int elapsedMs) {
    nlohmann::json answer = {
        {"_id", id}, {"type", type}, {"status", status}, {"data", data}, {"elapsed", elapsedMs}};
    if (!message.empty()) {
        answer["message"] = message;
    }
    return SendJson(answer);
}

size_t GlyphonTestEngine::ReleaseHeld() {
    std::vector<sServiceMessage> held;
    {
        std::lock_guard lock(m_mtx);
        // Takes the whole list under the lock and answers outside it, since RuleFor locks m_mtx
        // again. The status is looked up at release, so a rule changed in the meantime applies.
        held.swap(m_held);
    }
    for (const sServiceMessage& message : held) {
        nlohmann::json data = nlohmann::json::object();
        if (message.Type() == "DSK_GetStatus") {
            data["status"] = RuleFor("DSK_GetStatus").status;
        }
        Answer(message.Id(), message.Type(), "Ok", data);
    }
    return held.size();
}

size_t GlyphonTestEngine::HeldCount() const {
    std::lock_guard lock(m_mtx);
    return m_held.size();
}

std::vector<sServiceMessage> GlyphonTestEngine::Messages() const {
    std::lock_guard lock(m_mtx);
    return m_messages;
}

std::vector<sServiceMessage> GlyphonTestEngine::Commands(const std::string& type) const {
    std::vector<sServiceMessage> found;
    for (const sServiceMessage& message : Messages()) {
        if (message.Type() == type) {
            found.push_back(message);
        }
    }
    return found;
}

// Held commands stay held; only the record that the waits and Commands count is emptied.
void GlyphonTestEngine::Clear() {
    std::lock_guard lock(m_mtx);
    m_messages.clear();
}

// Messages recorded before the call count too, so waiting for a second command needs count 2 or a
// Clear first. The predicate runs with m_mtx held and must not call engine methods that lock it.
bool GlyphonTestEngine::WaitFor(const std::function<bool(const sServiceMessage&)>& match, size_t count,
                                std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mtx);
    return m_cv.wait_for(lock, bound, [&] {
        size_t seen = 0;
        for (const sServiceMessage& message : m_messages) {
            seen += match(message) ? 1 : 0;
        }
        return seen >= count;
    });
}

bool GlyphonTestEngine::WaitForCommand(const std::string& type, size_t count,
                                       std::chrono::milliseconds bound) {
    return WaitFor([&](const sServiceMessage& m) { return m.Type() == type; }, count, bound);
}

bool GlyphonTestEngine::WaitForText(const std::string& text, size_t count, std::chrono::milliseconds bound) {
    return WaitFor([&](const sServiceMessage& m) { return !m.isObject && m.text == text; }, count, bound);
}

std::optional<sServiceMessage> GlyphonTestEngine::LastCommand(const std::string& type) const {
    const std::vector<sServiceMessage> found = Commands(type);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.back();
}

void GlyphonTestEngine::OnMessage(std::function<void(const sServiceMessage&)> observer) {
    std::lock_guard lock(m_mtx);
    m_observer = std::move(observer);
}

}  // namespace peers
