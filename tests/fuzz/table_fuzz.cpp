// The table renderer: whatever the cells hold, every line of a table takes the
// same number of terminal columns, and it has a line per row plus four.
#include "fuzz.hpp"

#include "text.hpp"

using namespace zelk;
using zelk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096 || size < 1) return 0;
  // The first byte gives the number of columns (1 to 4); the rest is the cells,
  // separated by NUL bytes, headers first, the last row filled up with "".
  const std::size_t columns = data[0] % 4 + 1;
  auto cells = fuzz::split(fuzz::as_text(data + 1, size - 1), '\0');
  while (cells.size() < 2 * columns || cells.size() % columns != 0) cells.emplace_back();
  std::vector<std::string> headers(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(columns));
  std::vector<std::vector<std::string>> rows;
  for (std::size_t at = columns; at < cells.size(); at += columns)
    rows.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(at),
                      cells.begin() + static_cast<std::ptrdiff_t>(at + columns));

  std::string table = render_table(headers, rows);
  auto lines = fuzz::split(table, '\n');
  check(lines.size() == rows.size() + 4, "a table has a line per row plus four", table);
  const std::size_t width = display_width(lines.front());
  for (const auto& line : lines) check(display_width(line) == width, "every line of a table is as wide", line, lines.front());
  return 0;
}
