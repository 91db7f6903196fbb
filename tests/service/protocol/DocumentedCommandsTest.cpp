// Every example request of the client author's page (docs/commands.md) is read by the real
// command reader as the command it documents, so the page cannot drift from the protocol.

#include <fstream>
#include <set>
#include <sstream>

#include "ParseFixture.h"
#include "protocol/CommandNames.h"

namespace {

using nlohmann::json;

// The requests of the page's examples: in a JSON block each starts on a line that begins with "{";
// in a shell block each is a single-quoted JSON literal that a client sends, unless it holds a
// printf format that the shell fills in at run time.
std::vector<std::string> DocumentedRequests() {
    std::ifstream page(std::string(CORVANE_DOCS_DIR) + "/commands.md");
    std::vector<std::string> requests;
    std::string line;
    std::string block;
    while (std::getline(page, line)) {
        if (line.rfind("```", 0) == 0) {
            block = block.empty() ? line.substr(3) : std::string();
            continue;
        }
        if (block == "json") {
            if (line.rfind("{", 0) == 0) {
                requests.push_back(line);
            } else if (!requests.empty()) {
                requests.back() += "\n" + line;
            }
        } else if (block == "sh") {
            for (size_t start = line.find("'{"); start != std::string::npos; start = line.find("'{", start + 1)) {
                const size_t end = line.find("}'", start);
                if (end == std::string::npos) {
                    break;
                }
                const std::string literal = line.substr(start + 1, end - start);
                if (literal.find('%') == std::string::npos) {
                    requests.push_back(literal);
                }
                start = end;
            }
        }
    }
    return requests;
}

class DocumentedCommands : public ParseFixture {};

TEST_F(DocumentedCommands, EveryExampleIsReadAsTheCommandItShows) {
    const std::vector<std::string> requests = DocumentedRequests();
    ASSERT_GE(requests.size(), 30u) << "the page was not found or lost its examples";
    std::set<std::string> documented;
    for (const std::string& request : requests) {
        const json sent = json::parse(request, nullptr, false);
        ASSERT_FALSE(sent.is_discarded()) << request;
        if (!sent.contains("type") || sent.contains("status")) {
            continue;  // an answer or a teletext-dialect request
        }
        const std::string type = sent["type"];
        documented.insert(type);
        CommandSlot command = ParseOne(request);
        ASSERT_NE(command, nullptr) << request;
        // ExitLayer and DskScript are documented as refused; everything else must be taken.
        if (type == "ExitLayer" || type == "DskScript") {
            continue;
        }
        EXPECT_EQ(CommandTypeName(command->m_nType), type) << request;
        EXPECT_NE(command->m_nStatus, eCmdStatus_Error) << request << "\n" << CompactDump(command->ToJson());
    }
    EXPECT_GE(documented.size(), 30u);
}

}  // namespace
