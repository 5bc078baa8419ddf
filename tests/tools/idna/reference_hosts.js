// Writes tests/unit/data/idna_hosts.txt: the host of "http://a<c>b/" for every
// code point c of U+0080-U+3FFFF and U+E0000-U+E0FFF (surrogates left out) as the
// URL Standard's reference implementation (npm whatwg-url, pinned in
// package.json) parses it. The unit test walks the same code points through the
// program's URL parser and compares.
//
// Regenerate with:
//   cd tests/tools/idna && npm ci && node reference_hosts.js > ../../unit/data/idna_hosts.txt
//
// One line per run of code points: "FIRST[-LAST] RESULT" (hex), where RESULT is
// "!" for a refused URL, "=" for the host "xn--" + Punycode("a" c "b") (c kept as
// it is), or else the host itself. The "#fnv" line is the FNV-1a 64 hash of
// every host in order, each followed by "\n" ("!" for a refused URL), so a
// reader that expands "=" with its own Punycode is checked against the hosts
// this script saw.
'use strict';

const { URL } = require('whatwg-url');
const punycode = require('punycode/');
const whatwgPackage = require('whatwg-url/package.json');
const tr46Package = require('tr46/package.json');

const RANGES = [[0x80, 0x3FFFF], [0xE0000, 0xE0FFF]];

function host(cp) {
  try {
    return new URL(`http://a${String.fromCodePoint(cp)}b/`).hostname;
  } catch {
    return null;
  }
}

const FNV_OFFSET = 0xcbf29ce484222325n, FNV_PRIME = 0x100000001b3n, MASK = (1n << 64n) - 1n;
let hash = FNV_OFFSET;
function feed(text) {
  for (const byte of Buffer.from(text + '\n', 'utf8')) hash = ((hash ^ BigInt(byte)) * FNV_PRIME) & MASK;
}

const lines = [];
let run = null;  // {first, last, result}
function flush() {
  if (!run) return;
  const first = run.first.toString(16).toUpperCase();
  const span = run.last === run.first ? first : `${first}-${run.last.toString(16).toUpperCase()}`;
  lines.push(`${span} ${run.result}`);
  run = null;
}
let count = 0, accepted = 0;
for (const [lo, hi] of RANGES) {
  for (let cp = lo; cp <= hi; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ++count;
    const h = host(cp);
    feed(h === null ? '!' : h);
    let result;
    if (h === null) {
      result = '!';
    } else {
      ++accepted;
      result = h === `xn--${punycode.encode(`a${String.fromCodePoint(cp)}b`)}` ? '=' : h;
    }
    if (run && run.last + 1 === cp && run.result === result && result.length === 1) {
      run.last = cp;
    } else {
      flush();
      run = { first: cp, last: cp, result };
    }
  }
  flush();
}

process.stdout.write(
  `# whatwg-url ${whatwgPackage.version} with tr46 ${tr46Package.version} (Unicode ${tr46Package.unicodeVersion}): ` +
  `${count} code points, ${accepted} accepted\n` +
  `#fnv ${hash.toString(16).padStart(16, '0')}\n` +
  lines.join('\n') + '\n');
