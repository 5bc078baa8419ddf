"""Each layer rule of check_layers.py catches an include that breaks it and
lets the includes that the layers allow pass."""

import unittest

from check_layers import violations

BROKEN = [
    ("ado/client.cpp", '"commands/wi.hpp"', "ado/ builds on"),
    ("ado/repo.cpp", '"daemon/paths.hpp"', "ado/ builds on"),
    ("text.hpp", '"app.hpp"', "the foundation includes nothing above it"),
    ("url/url.cpp", '"error.hpp"', "the foundation includes nothing above it"),
    ("platform/fd.cpp", '"json.hpp"', "platform/ includes nothing above it"),
    ("cli/parser.cpp", '"backend.hpp"', "cli/ includes nothing above the foundation"),
    ("jq/worker.cpp", '"text.hpp"', "jq.hpp and jq/ use only"),
    ("jq.hpp", '"app.hpp"', "jq.hpp and jq/ use only"),
    ("error.cpp", '"ado/client.hpp"', "error, backend and app sit just above"),
    ("app.hpp", '"cli/commands.hpp"', "error, backend and app sit just above"),
    ("daemon/server.cpp", '"commands/api.hpp"', "nothing below commands/ includes a command"),
    ("run.cpp", '"commands/wi.hpp"', "nothing below commands/ includes a command"),
    ("mcp.cpp", '"commands/dispatch.hpp"', "nothing below commands/ includes a command"),
    ("daemon/server.cpp", '"cli/tree.hpp"', "only daemon/command.* includes cli/"),
    ("mcp.cpp", '"daemon/command.hpp"', "only the command layer includes daemon/command.hpp"),
    ("daemon/server.cpp", '"ado/in_process_backend.hpp"', "backend_choice.cpp alone knows both backends"),
    ("rpc.cpp", '"daemon/daemon_backend.hpp"', "backend_choice.cpp alone knows both backends"),
    ("commands/pr.cpp", "<sys/stat.h>", "no POSIX call outside platform/"),
    ("ado/http.cpp", "<fcntl.h>", "no POSIX call outside platform/"),
    ("run.cpp", "<unistd.h>", "<unistd.h> is only for STDOUT_FILENO"),
]

ALLOWED = [
    ("platform/fd.cpp", '"outcome.hpp"'),
    ("platform/fd.cpp", "<sys/socket.h>"),
    ("urls.hpp", '"url/url.hpp"'),
    ("cli/help.cpp", '"text.hpp"'),
    ("jq/worker.cpp", '"platform/fd.hpp"'),
    ("jq/prelude.cpp", '"jq_prelude_text.hpp"'),
    ("app.cpp", '"platform/terminal.hpp"'),
    ("ado/client.cpp", '"app.hpp"'),
    ("daemon/server.cpp", '"ado/auth.hpp"'),
    ("daemon/command.cpp", '"cli/commands.hpp"'),
    ("commands/dispatch.cpp", '"daemon/command.hpp"'),
    ("commands/pr.cpp", '"images.hpp"'),
    ("rpc.cpp", '"commands/dispatch.hpp"'),
    ("backend_choice.cpp", '"ado/in_process_backend.hpp"'),
    ("backend_choice.cpp", '"daemon/daemon_backend.hpp"'),
    ("ado/curl_loader.hpp", "<curl/curl.h>"),
]


class LayerRulesTest(unittest.TestCase):
    def test_each_broken_rule_is_named_at_its_line(self):
        for source, header, rule in BROKEN:
            with self.subTest(source=source, header=header):
                text = f"// {source}\n#include <string>\n#include {header}\n"
                [(path, number, line, found)] = violations({source: text})
                self.assertEqual((path, number, line), (source, 3, f"#include {header}"))
                self.assertIn(rule, found)

    def test_allowed_includes_pass(self):
        for source, header in ALLOWED:
            with self.subTest(source=source, header=header):
                self.assertEqual(violations({source: f"#include {header}\n"}), [])

    def test_unistd_serves_the_standard_descriptors(self):
        text = "#include <unistd.h>\nint out() { return STDOUT_FILENO; }\n"
        self.assertEqual(violations({"run.cpp": text}), [])

    def test_an_include_beside_the_file_is_of_its_own_folder(self):
        files = {"url/idna.cpp": '#include "idna_data.hpp"\n', "url/idna_data.hpp": "",
                 "jq/worker.cpp": '#include "frames.hpp"\n', "jq/frames.hpp": ""}
        self.assertEqual(violations(files), [])


if __name__ == "__main__":
    unittest.main()
