// Every example request of the client author's page (docs/commands.md) is read by the real
// command reader as the command it documents, so the page cannot drift from the protocol.

#include <fstream>
#include <set>
#include <sstream>

#include "ParseFixture.h"
#include "protocol/CommandNames.h"

namespace {

using nlohmann::json;

// The requests of the page's JSON examples: each starts on a line that begins with "{".
std::vector<std::string> DocumentedRequests() {
    std::ifstream page(std::string(CORVANE_DOCS_DIR) + "/commands.md");
    std::vector<std::string> requests;
    std::string line;
    bool inJson = false;
    while (std::getline(page, line)) {
        if (line.rfind("```", 0) == 0) {
            inJson = line == "```json";
            continue;
        }
        if (!inJson) {
            continue;
        }
        if (line.rfind("{", 0) == 0) {
            requests.push_back(line);
        } else if (!requests.empty()) {
            requests.back() += "\n" + line;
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
