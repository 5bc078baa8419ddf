# Definitions put in front of every expression. They bring the interpreter up
# to the filter set the program offers and mend its faults:
# - input, inputs and modulemeta refer to an unbound variable, so an
#   expression that calls them does not compile (unused definitions are
#   dropped before compiling, so the prelude itself always compiles);
# - stderr writes nothing (debug is silenced through its callback);
# - error(null) fails instead of yielding nothing; limit(0; f) yields nothing;
# - toboolean, skip, pick, abs, trim, ltrim, rtrim, tobytes and the is<type>
#   tests are added; walk keeps the order of object keys;
# - string index, rindex and indices count characters, not bytes, and an
#   empty needle no longer hangs; array indices and ltrimstr/rtrimstr on
#   other values avoid the interpreter's leaking natives;
# - global regular-expression matching (match, capture, scan, split, splits,
#   sub, gsub) is the program's own (jq_all_matches in regex.cpp): the interpreter's
#   hangs or crashes on empty matches, counts offsets from the start for each
#   match and drops the captures of an empty match. The prelude checks the
#   expression and flags with the interpreter's own test, then hands
#   [text, regex, flags] to debug and reads the matches back from _input;
# - % and strftime, strflocaltime, todate and todateiso8601 refuse the
#   arguments that crash the interpreter (a divisor of -1, a format that is
#   not a string, a time it cannot break down);
# - abs leaves non-numbers as they are; ilogb and pow10 are added;
# - @urid and @htmld are added; @csv and @tsv fail also when reached through
#   format;
# - the prelude's own helpers cannot be called from an expression
#   (hidden_helpers in prelude.cpp).
# Because definitions come first, an import or include directive in the
# expression is also a syntax error. The text is joined into one line, these
# comment lines left out, so that line numbers in the expression stay the
# user's own.
def input: $__zelk_not_available;
def inputs: $__zelk_not_available;
def modulemeta: $__zelk_not_available;
def stderr: .;
def _zelk_error(m): error(m);
def error(m): m as $m | if $m == null then _zelk_error("null (not a string)") else _zelk_error($m) end;
def error: error(.);
def limit($n; f):
  if $n > 0 then label $out | foreach f as $item (0; . + 1; $item, if . >= $n then break $out else empty end)
  elif $n == 0 then empty else f end;
def skip($n; f):
  if $n > 0 then foreach f as $item ($n; . - 1; if . < 0 then $item else empty end)
  elif $n == 0 then f else error("skip doesn't support negative count") end;
def pick(pathexps): . as $top | reduce path(pathexps) as $p (null; setpath($p; $top | getpath($p)));
def abs: if type == "number" and . < 0 then - . else . end;
def ilogb: if isinfinite then 2147483647 elif . == 0 or isnan then -2147483648 else logb end;
def pow10: exp10;
def toboolean:
  if type == "boolean" then . elif . == "true" then true elif . == "false" then false
  else error("\(type) (\(tojson)) cannot be parsed as a boolean") end;
def isboolean: type == "boolean";
def isnumber: type == "number";
def isstring: type == "string";
def isarray: type == "array";
def isobject: type == "object";
def _zelk_ws:
  (. >= 9 and . <= 13) or . == 32 or . == 133 or . == 160 or . == 5760 or (. >= 8192 and . <= 8202)
  or . == 8232 or . == 8233 or . == 8239 or . == 8287 or . == 12288;
def _zelk_trim(f): if type == "string" then explode | f | implode else error("trim input must be a string") end;
def _zelk_lskip: (first(range(0; length) as $i | select(.[$i] | _zelk_ws | not) | $i) // length) as $a | .[$a:];
def _zelk_rskip:
  ((first(range(length - 1; -1; -1) as $i | select(.[$i] | _zelk_ws | not) | $i) // -1) + 1) as $b | .[:$b];
def ltrim: _zelk_trim(_zelk_lskip);
def rtrim: _zelk_trim(_zelk_rskip);
def trim: _zelk_trim(_zelk_lskip | _zelk_rskip);
def _zelk_ltrimstr(x): ltrimstr(x);
def _zelk_rtrimstr(x): rtrimstr(x);
def ltrimstr($x): if type == "string" and ($x | type) == "string" then _zelk_ltrimstr($x) else . end;
def rtrimstr($x): if type == "string" and ($x | type) == "string" then _zelk_rtrimstr($x) else . end;
def walk(f): def w: if type == "object" then map_values(w) elif type == "array" then map(w) else . end | f; w;
def _zelk_subarray_indices($n):
  . as $a | ($n | length) as $m
  | if $m == 0 then [] else [range(0; ($a | length) - $m + 1) | select($a[.:. + $m] == $n)] end;
def indices($i):
  if type == "array" and ($i | type) == "array" then _zelk_subarray_indices($i)
  elif type == "array" then _zelk_subarray_indices([$i])
  elif type == "string" and ($i | type) == "string" then
    ($i | explode) as $n | if ($n | length) == 0 then [] else explode | .[$n] end
  else .[$i] end;
def index($i): indices($i) | .[0];
def rindex($i): indices($i) | .[-1:][0];
def tobytes:
  if type == "string" then
    [explode[] | if . < 128 then .
      elif . < 2048 then 192 + (. / 64 | floor), 128 + . % 64
      elif . < 65536 then 224 + (. / 4096 | floor), 128 + (. / 64 | floor) % 64, 128 + . % 64
      else 240 + (. / 262144 | floor), 128 + (. / 4096 | floor) % 64, 128 + (. / 64 | floor) % 64, 128 + . % 64
      end]
  elif type == "array" and all(.[]; type == "number" and . >= 0 and . <= 255 and . == floor) then .
  else error("\(type) (\(tojson)) cannot be converted to bytes") end;
def _zelk_gmatch($re; $f): if _match_impl($re; $f; true) then [., $re, $f] | debug | _input | .[] else empty end;
def match(re; mode):
  re as $re | mode as $f
  | if ($f | type) == "string" and ($f | explode | any(. == 103))
    then _zelk_gmatch($re; $f | explode | map(select(. != 103)) | implode)
    else _match_impl($re; $f; false) | .[] end;
def match($val):
  ($val | type) as $vt
  | if $vt == "string" then match($val; null)
    elif $vt == "array" and ($val | length) > 1 then match($val[0]; $val[1])
    elif $vt == "array" and ($val | length) > 0 then match($val[0]; null)
    else error($vt + " not a string or array") end;
def capture(re; mods):
  match(re; mods) | reduce (.captures | .[] | select(.name != null)) as $c ({}; . + {($c.name): $c.string});
def capture($val):
  ($val | type) as $vt
  | if $vt == "string" then capture($val; null)
    elif $vt == "array" and ($val | length) > 1 then capture($val[0]; $val[1])
    elif $vt == "array" and ($val | length) > 0 then capture($val[0]; null)
    else error($vt + " not a string or array") end;
def scan($re; $flags):
  match($re; "g" + ($flags // "")) | if (.captures | length) > 0 then [.captures | .[] | .string] else .string end;
def scan($re): scan($re; null);
def split($re; flags):
  . as $s | [match($re; "g" + (flags // "")) | (.offset, .offset + .length)] as $ms
  | [0] + $ms + [$s | length] | [_nwise(2) | $s[.[0]:.[1]]];
def splits($re; flags): split($re; flags) | .[];
def splits($re): splits($re; null);
def sub($re; str; $flags):
  . as $in
  | (reduce match($re; $flags) as $edit ({result: [], previous: 0};
        $in[.previous:($edit | .offset)] as $gap
        | [reduce ($edit | .captures | .[] | select(.name != null)) as $c ({}; . + {($c.name): $c.string})
           | str] as $inserts
        | reduce range(0; $inserts | length) as $ix (.; .result[$ix] += $gap + $inserts[$ix])
        | .previous = ($edit | .offset + .length))
     | .result[] + $in[.previous:])
    // $in;
def sub($re; str): sub($re; str; "");
def gsub($re; str; $flags): sub($re; str; $flags + "g");
def gsub($re; str): sub($re; str; "g");
def _match_impl(re; mode; $test): if $test then test(re; mode) else [match(re; mode)] end;
def _zelk_from_bytes:
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" as $t | . as $b
  | [range(0; $b | length; 3) as $i | $b[$i:$i + 3] as $g
     | (($g[0] * 65536) + (($g[1] // 0) * 256) + ($g[2] // 0)) as $v
     | [($v / 262144 | floor), ($v / 4096 | floor) % 64, ($v / 64 | floor) % 64, $v % 64][0:($g | length) + 1][]
     | $t[.:. + 1]]
  | join("") | @base64d;
def _zelk_urid:
  . as $in
  | [match("(?:%[0-9A-Fa-f]{2})+|[^%]+|%"; "g").string
     | if startswith("%") and length > 1 then
         ltrimstr("%") | split("%")
         | map(explode | map(if . > 64 then . % 32 + 9 else . - 48 end) | .[0] * 16 + .[1]) as $bytes
         | ($bytes | _zelk_from_bytes) as $text
         | if ($text | tobytes) == $bytes then $text
           else $in | error("string (\(tojson | if length > 14 then .[:11] + "..." else . end)) is not a valid uri encoding")
           end
       else . end]
  | join("");
def _zelk_htmld:
  split("&lt;") | join("<") | split("&gt;") | join(">") | split("&quot;") | join("\"")
  | split("&#39;") | join("'") | split("&amp;") | join("&");
def _zelk_mod(a; b): _mod(a; b);
def _mod(a; b):
  b as $b | a as $a
  | if ($a | type) == "number" and ($b | type) == "number" and $b > -2 and $b <= -1 then 0
    else _zelk_mod($a; $b) end;
def _zelk_strftime(f): strftime(f);
def _zelk_strflocaltime(f): strflocaltime(f);
def strftime($f):
  if type == "number" and ($f | type) == "string" then gmtime | _zelk_strftime($f)
  elif type == "number" then error("strftime/1 requires a string format")
  else _zelk_strftime($f) end;
def strflocaltime($f):
  if type == "number" and ($f | type) == "string" then localtime | _zelk_strflocaltime($f)
  elif type == "number" then error("strflocaltime/1 requires a string format")
  else _zelk_strflocaltime($f) end;
def todateiso8601: strftime("%Y-%m-%dT%H:%M:%SZ");
def todate: todateiso8601;
def _zelk_format(f): format(f);
def format($f):
  if $f == "urid" then _zelk_urid elif $f == "htmld" then _zelk_htmld
  elif $f == "csv" or $f == "tsv" then error("\($f) is not a valid format")
  else _zelk_format($f) end;
