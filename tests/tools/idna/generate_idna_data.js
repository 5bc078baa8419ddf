// Writes src/url/idna_data.hpp: the UTS #46 mapping table and the character
// classes of the label checks (combining marks, virama, the joining types of the
// ZWNJ rule, the bidi classes of the bidi rule), all of one Unicode version, as
// the URL Standard's reference implementation (npm tr46, pinned in package.json)
// carries them.
//
// Regenerate with:
//   cd tests/tools/idna && npm ci && node generate_idna_data.js > ../../../src/url/idna_data.hpp
'use strict';

const tr46Package = require('tr46/package.json');
const mappingTable = require('tr46/lib/mappingTable.json');
const regexes = require('tr46/lib/regexes.js');
const { STATUS_MAPPING } = require('tr46/lib/statusMapping.js');

const MAX = 0x10FFFF;

// Status codes of the C++ side.
const STATUS = { valid: 0, mapped: 1, deviation: 2, ignored: 3, disallowed: 4 };
const statusOf = new Map(Object.entries(STATUS_MAPPING).map(([name, code]) => [code, STATUS[name]]));

// --- The mapping table: one entry per run of code points with the same status
// (and, when mapped, the same mapping), looked up by binary search on the start.
const entries = [];  // {first, last, status, mapping}
for (const row of mappingTable) {
  const [first, last] = Array.isArray(row[0]) ? row[0] : [row[0], row[0]];
  const status = statusOf.get(row[1]);
  if (status === undefined) throw new Error(`unknown status ${row[1]} at ${first}`);
  const mapping = status === STATUS.mapped ? row[2] : null;
  const prev = entries[entries.length - 1];
  if (prev && prev.last + 1 !== first) throw new Error(`gap before ${first.toString(16)}`);
  if (prev && prev.status === status && prev.mapping === mapping) {
    prev.last = last;
  } else {
    entries.push({ first, last, status, mapping });
  }
}
if (entries[0].first !== 0 || entries[entries.length - 1].last !== MAX) throw new Error('table does not cover all code points');

const pool = [];
const poolIndex = new Map();
function poolOffset(mapping) {
  if (poolIndex.has(mapping)) return poolIndex.get(mapping);
  const points = Array.from(mapping, (ch) => ch.codePointAt(0));
  const offset = pool.length;
  pool.push(...points);
  poolIndex.set(mapping, offset);
  return offset;
}
let longest = 0;
const mapStarts = [];
const mapValues = [];
for (const e of entries) {
  mapStarts.push(e.first);
  if (e.status === STATUS.mapped) {
    const length = Array.from(e.mapping).length;
    longest = Math.max(longest, length);
    mapValues.push(e.status | (length << 3) | (poolOffset(e.mapping) << 8));
  } else {
    mapValues.push(e.status);
  }
}
if (longest >= 32 || pool.length >= 1 << 24) throw new Error('mapping too long for the packing');

// --- The label checks: each regular expression of tr46 is a sequence of
// character classes; every class becomes one bit of a code point's property set.
function classesOf(re) {
  const out = [];
  const s = re.source;
  let start = -1;
  for (let i = 0; i < s.length; ++i) {
    if (s[i] === '\\') { ++i; continue; }
    if (s[i] === '[' && start < 0) start = i;
    else if (s[i] === ']' && start >= 0) { out.push(new RegExp(`^${s.slice(start, i + 1)}$`, 'u')); start = -1; }
  }
  return out;
}
function shape(re) {
  return re.source.replace(/\[(?:\\.|[^\]\\])*\]/gu, 'C');
}
// The shapes the C++ checks are written for.
const expected = {
  combiningMarks: 'C', combiningClassVirama: 'C', validZWNJ: 'CC*\\u200CC*C', bidiDomain: 'C',
  bidiS1LTR: 'C', bidiS1RTL: 'C', bidiS2: '^C*$', bidiS3: 'CC*$', bidiS4EN: 'C', bidiS4AN: 'C',
  bidiS5: '^C*$', bidiS6: 'CC*$',
};
for (const [name, want] of Object.entries(expected)) {
  if (shape(regexes[name]) !== want) throw new Error(`${name} has the shape ${shape(regexes[name])}, not ${want}`);
}
const bits = [
  ['kMark', regexes.combiningMarks, 0, 'General_Category=Mark: no label starts with one'],
  ['kVirama', regexes.combiningClassVirama, 0, 'Canonical_Combining_Class=Virama: a joiner may follow'],
  ['kZwnjBefore', regexes.validZWNJ, 0, 'Joining_Type L or D: may stand before a ZWNJ'],
  ['kZwnjTransparentBefore', regexes.validZWNJ, 1, 'Joining_Type T, between that and the ZWNJ'],
  ['kZwnjTransparentAfter', regexes.validZWNJ, 2, 'Joining_Type T, between the ZWNJ and what follows'],
  ['kZwnjAfter', regexes.validZWNJ, 3, 'Joining_Type R or D: may stand after a ZWNJ'],
  ['kBidiDomain', regexes.bidiDomain, 0, 'Bidi_Class R, AL or AN: makes the domain a bidi domain'],
  ['kLtrFirst', regexes.bidiS1LTR, 0, 'Bidi_Class L: starts a left-to-right label'],
  ['kRtlFirst', regexes.bidiS1RTL, 0, 'Bidi_Class R or AL: starts a right-to-left label'],
  ['kRtlAllowed', regexes.bidiS2, 0, 'may appear in a right-to-left label'],
  ['kRtlEnd', regexes.bidiS3, 0, 'may end a right-to-left label (before marks)'],
  ['kRtlTrail', regexes.bidiS3, 1, 'Bidi_Class NSM: may follow the end of a right-to-left label'],
  ['kEuropeanNumber', regexes.bidiS4EN, 0, 'Bidi_Class EN'],
  ['kArabicNumber', regexes.bidiS4AN, 0, 'Bidi_Class AN'],
  ['kLtrAllowed', regexes.bidiS5, 0, 'may appear in a left-to-right label'],
  ['kLtrEnd', regexes.bidiS6, 0, 'may end a left-to-right label (before marks)'],
  ['kLtrTrail', regexes.bidiS6, 1, 'Bidi_Class NSM: may follow the end of a left-to-right label'],
];
const testers = bits.map(([, re, index]) => classesOf(re)[index]);
const propStarts = [];
const propValues = [];
let previous = -1;
for (let cp = 0; cp <= MAX; ++cp) {
  const ch = String.fromCodePoint(cp);
  let value = 0;
  for (let b = 0; b < testers.length; ++b) if (testers[b].test(ch)) value |= 1 << b;
  if (value !== previous) {
    propStarts.push(cp);
    propValues.push(value);
    previous = value;
  }
}

// --- Output.
function hex(n) { return `0x${n.toString(16).toUpperCase()}`; }
function rows(values, perLine) {
  const lines = [];
  for (let i = 0; i < values.length; i += perLine) lines.push(`    ${values.slice(i, i + perLine).join(', ')},`);
  return lines.join('\n');
}
const version = tr46Package.unicodeVersion;
if (!version) throw new Error('tr46 does not name its Unicode version');
const out = `// Generated by tests/tools/idna/generate_idna_data.js from tr46 ${tr46Package.version}: UTS #46
// (IDNA mapping table) and the character classes of the label checks, Unicode ${version}.
// Do not edit; regenerate.
#pragma once

#include <cstdint>

namespace zelk::url::idna_data {

inline constexpr char kUnicodeVersion[] = "${version}";

// Status of a code point in the mapping table.
enum Status : std::uint8_t { kValid = 0, kMapped = 1, kDeviation = 2, kIgnored = 3, kDisallowed = 4 };

// The mapping table: kMapStarts[i] is the first code point of run i (the run
// ends where the next begins). kMapValues[i] holds the status in bits 0-2 and,
// for mapped runs, the mapping's length in bits 3-7 and its offset in
// kMapPool from bit 8.
inline constexpr std::uint32_t kMapCount = ${mapStarts.length};
inline constexpr std::uint32_t kMapStarts[kMapCount] = {
${rows(mapStarts.map(hex), 10)}
};
inline constexpr std::uint32_t kMapValues[kMapCount] = {
${rows(mapValues.map(hex), 10)}
};
inline constexpr std::uint32_t kMapPoolSize = ${pool.length};
inline constexpr char32_t kMapPool[kMapPoolSize] = {
${rows(pool.map(hex), 12)}
};

// Property bits of a code point for the label checks.
${bits.map(([name, , , what], b) => `inline constexpr std::uint32_t ${name} = 1u << ${b};  // ${what}`).join('\n')}

// kPropStarts[i] is the first code point of a run whose bits are kPropValues[i].
inline constexpr std::uint32_t kPropCount = ${propStarts.length};
inline constexpr std::uint32_t kPropStarts[kPropCount] = {
${rows(propStarts.map(hex), 10)}
};
inline constexpr std::uint32_t kPropValues[kPropCount] = {
${rows(propValues.map(hex), 10)}
};

}  // namespace zelk::url::idna_data
`;
process.stdout.write(out);
