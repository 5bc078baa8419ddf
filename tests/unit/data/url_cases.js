// Writes the URL test table as the URL Standard's reference implementation
// (npm whatwg-url, pinned in tests/tools/idna) sees it.
// Regenerate with:
//   (cd tests/tools/idna && npm ci) && node tests/unit/data/url_cases.js > tests/unit/data/url_cases.json
// The unit test compares the program's URL parser with this table, and with a
// fresh run of this script when node and the pinned packages are there.
'use strict';

const path = require('path');
const { createRequire } = require('module');
const pinned = createRequire(path.join(__dirname, '../../tools/idna/package.json'));
const { URL, URLSearchParams } = pinned('whatwg-url');

const ORG = 'https://dev.azure.com/';  // a realistic base for relative request paths

// [input] or [input, base]
const urls = [
  // Azure DevOps links and remotes
  ['https://dev.azure.com/Contoso/My%20Project/_git/Repo'],
  ['https://Contoso@dev.azure.com/Contoso/My Project/_git/Repo.git'],
  ['https://DEV.Azure.COM:443/org/p/_workitems/edit/12?a=1#frag'],
  ['https://dev.azure.com:8443/org/'],
  ['https://contoso.visualstudio.com/DefaultCollection/P/_git/R'],
  ['ssh://git@ssh.dev.azure.com/v3/org/proj/repo'],
  ['ssh://git@SSH.Dev.Azure.com:22/v3/Org/Proj/Repo.git'],
  ['ssh://git@ssh.dev.azure.com//v3/org/proj/repo'],
  ['git@ssh.dev.azure.com:v3/org/proj/repo'],
  ['https://dev.azure.com/org/p/_workitems?id=%2342&x=+1'],
  ['https://dev.azure.com/org/Proj/_apis/git/repositories/R/pullrequests?searchCriteria.status=active'],
  // relative request paths against an organization
  ['_apis/wit/wiql', ORG + 'Org/'],
  ['My%20Project/_apis/wit/workitems/5?$expand=all', ORG + 'Org/'],
  ['Project/_apis/x?api-version=7.1-preview.1', ORG + 'Org/'],
  ['/_apis/connectionData', ORG + 'Org/'],
  ['../other', ORG + 'Org/'],
  ['../../../x', ORG + 'Org/'],
  ['a b/c d?e f#g h', ORG + 'Org/'],
  ['?q=1', ORG + 'Org/p?old#f'],
  ['#frag', ORG + 'Org/p?old'],
  ['', ORG + 'Org/p?old#f'],
  ['//other.example/x', ORG + 'Org/'],
  ['\\\\other.example\\x', ORG + 'Org/'],
  ['https:relative', ORG + 'Org/a/'],
  ['http:relative', ORG + 'Org/a/'],
  ['x:y', ORG + 'Org/'],
  ['p%2Fq/./r/../s', ORG + 'Org/'],
  ['Ünïcode/ä', ORG + 'Org/'],
  ['a/%2e%2E/b/%2e/c', ORG + 'Org/'],
  ['.', ORG + 'Org/p'],
  ['..', ORG + 'Org/p/q'],
  ['foo', 'mailto:x@y'],
  ['#f', 'mailto:x@y'],
  ['x', 'ssh://git@host/a/b'],
  ['../../../../x', 'ssh://git@host/a/b'],
  ['//h2/p', 'ssh://git@host/a/b'],
  // credentials, ports, hosts
  ['https://user:pa:ss@example.com/'],
  ['https://user@:443/'],
  ['https://@example.com/'],
  ['https://:@example.com/'],
  ['https://a@b@example.com/'],
  ['https://us er:p%40ss@example.com/'],
  ['https://example.com:0/'],
  ['https://example.com:65535/'],
  ['https://example.com:65536/'],
  ['https://example.com:00443/'],
  ['https://example.com:/'],
  ['https://example.com:12a/'],
  ['http://example.com:80/'],
  ['ws://example.com:80/'],
  ['wss://example.com:443/'],
  ['ftp://example.com:21/'],
  ['ftp://example.com:22/'],
  ['https://EXAMPLE.com./'],
  ['https://exa mple.com/'],
  ['https://exa%20mple.com/'],
  ['https://%41.com/'],
  ['https://a%2eb/'],
  ['https://ex%25ample/'],
  ['https://a..b/'],
  ['https://-x-.com/'],
  ['https://under_score.com/'],
  ['https://x^y.com/'],
  ['https://x|y.com/'],
  ['https://'],
  ['https:///x'],
  ['https:example.com/a'],
  ['https:\\\\example.com\\a\\b'],
  ['HTTPS://example.com\\a\\..\\b'],
  ['  \t https://example.com/\n a \r\n'],
  ['\u0000https://example.com/\u001f'],
  // IPv4 and IPv6
  ['http://127.0.0.1/'],
  ['http://0x7f.1/'],
  ['http://0177.0.0.1/'],
  ['http://2130706433/'],
  ['http://4294967295/'],
  ['http://4294967296/'],
  ['http://1.2.3.4.5/'],
  ['http://1.2.3.09/'],
  ['http://x.09/'],
  ['http://1.2.3./'],
  ['http://a.b.c.0x/'],
  ['http://0x/'],
  ['http://999999999999999999999/'],
  ['http://[::1]/'],
  ['http://[::1]:8080/'],
  ['http://[0:0:0:0:0:0:0:1]/'],
  ['http://[1:0::]/'],
  ['http://[1:0:0:2::3:0]/'],
  ['http://[::127.0.0.1]/'],
  ['http://[::ffff:192.168.1.1]/'],
  ['http://[2001:DB8::1]/'],
  ['http://[1:2:3:4:5:6:7:8]/'],
  ['http://[1:2:3:4:5:6:7:8:9]/'],
  ['http://[::1.2.3.]/'],
  ['http://[::1.2.3.4x]/'],
  ['http://[1:::2]/'],
  ['http://[:1]/'],
  ['http://[1:]/'],
  ['http://[::1/'],
  ['http://[0:1:0:0:1:0:0:0]/'],
  // non-ASCII hosts
  ['https://Bücher.example/'],
  ['https://faß.de/'],
  ['https://xn--bcher-kva.example/'],
  ['https://XN--BCHER-KVA.example/'],
  ['https://xn--a.com/'],
  ['https://%F0%9F%98%80.com/'],
  ['https://Ⅻ.com/'],
  ['https://Ａ．com/'],
  ['https://a\u3002b/'],
  ['https://a\u00ADb.com/'],
  ['https://\u200Dx/'],
  ['https://ΣΊΣΥΦΟΣ.gr/'],
  ['https://%ff.com/'],
  ['https://\u0301x/'],
  ['https://xn--abc-/'],
  ['https://xn--/'],
  ['https://xn--xn--/'],
  // an all-ASCII domain is only lower-cased: its "xn--" labels are not decoded or checked
  ['http://xn--n/'],
  ['http://xn--nxasm{6b.com/'],
  ['http://XN--N.Example/'],
  ['http://xn--1ug.com/'],
  ['http://a.xn--zca/'],
  ['http://xn--ls8h/'],
  ['http://xn--a-ecp.ru/'],
  ['http://xn--mnchen-3ya.de/'],
  ['http://xn--a.%41/'],
  ['http://xn--a.\u00E4/'],
  ['http://xn--n%00/'],
  ['https://בדיקה.com/'],
  ['https://مثال.إختبار/'],
  ['https://пример.рф/'],
  ['https://例子。测试/'],
  ['https://a%00b/'],
  // paths, queries and fragments
  ['https://x/a/./b/../c/%2e%2E/d'],
  ['https://x/a/..'],
  ['https://x/a/.'],
  ['https://x/..'],
  ['https://x//a//b/'],
  ['https://x/%zz/%/%4'],
  ['https://x/a b<c>d"e`f{g}h^i|j'],
  ['foo://h/^/?^#^'],
  ['https://x/ä/€/😀'],
  ["https://x/?a b&c='d'&e<f>g\"h#i j`k"],
  ["ssh://x/?a b&c='d'"],
  ['https://x/?'],
  ['https://x/#'],
  ['https://x/??a#b#c'],
  ['https://x/?ä=€'],
  ['https://x/\uFFFF'],
  // other schemes
  ['ssh://user@Host.Example.COM/Path'],
  ['ssh://host:22'],
  ['ssh://host:99999/'],
  ['ssh://a b/'],
  ['ssh://a%20b/'],
  ['ssh://[::1]/x'],
  ['ssh://'],
  ['ssh:///x'],
  ['git+ssh://git@host/p'],
  ['foo://h/a/../../b'],
  ['foo:/a/../b'],
  ['foo:/.//p'],
  ['foo:'],
  ['mailto:Someone@Example.com'],
  ['data:text/plain, a b ?x'],
  ['data:a b #f'],
  ['foo:a  b'],
  ['foo:a\t ?q'],
  ['javascript:alert(1)'],
  ['file:///C:/a/../../b'],
  ['file://localhost/etc/x'],
  ['file://host/share/x'],
  ['file:c:\\x\\y'],
  ['file:///x?q#f'],
  ['blob:https://a.example:443/uuid'],
  ['blob:https://a.example:8443/uuid'],
  ['blob:ftp://a.example/uuid'],
  ['blob:file:///x'],
  ['blob:nonsense'],
  // not URLs
  [''],
  ['dev.azure.com/org'],
  ['host:path'],
  ['@host:path'],
  ['user@host:path'],
  ['1http://x/'],
  ['a b://x/'],
  ['http://exa#mple/'],
  ['https://example.com:8080:80/'],
];

const searchParams = [
  'a=1&b=2',
  'a=1&&b=2&',
  '?a=1',
  'a',
  '=b',
  'a==b',
  'a+b=c+d',
  '%41%zz%=%2',
  'id=%2342',
  'id=+42',
  'k=%FF%FE&v=%C3%A4',
  'x=%E2%82',
  '&&&',
  '',
];

const pairLists = [
  [['$top', '1000']],
  [['searchCriteria.sourceRefName', 'refs/heads/main'], ['searchCriteria.status', 'active']],
  [['a b', 'c+d'], ['e&f', 'g=h']],
  [["!'()~*-._", 'ä€😀']],
  [['', '']],
  [['k', '\u0000\u001f\u007f']],
];

const components = ['My Project', 'R&D+QA', 'ä', 'a.b_c~d-e', "!'()*", ' "#$%&+,/:;<=>?@[\\]^`{|}', '\u0001\u007f'];

function describe(u) {
  return {
    href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
    host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
  };
}

const out = { urls: [], searchParams: [], serialize: [], component: [] };
for (const [input, base] of urls) {
  const entry = { input };
  if (base !== undefined) entry.base = base;
  try {
    entry.result = describe(base === undefined ? new URL(input) : new URL(input, base));
  } catch (e) {
    entry.result = null;
  }
  out.urls.push(entry);
}
for (const input of searchParams) out.searchParams.push({ input, pairs: [...new URLSearchParams(input)] });
for (const pairs of pairLists) out.serialize.push({ pairs, text: new URLSearchParams(pairs).toString() });
for (const text of components) out.component.push({ text, encoded: encodeURIComponent(text) });

process.stdout.write(JSON.stringify(out, null, 1) + '\n');
