-- The guides in the Windows zip are plain text that Notepad shows as it
-- is, made from the Markdown by pandoc with this filter: a table becomes a
-- list, one item a row, its first cell first and each other cell behind
-- its column's heading; a link shows its text, and the file it names where
-- that is in the zip and the text does not name it already; a guide named
-- by its Markdown file is named by the text file the zip holds in its
-- place; a heading is underlined.  Code is marked for
-- plain_text.py, which never breaks it: each line of a code block with
-- KEEP, inline code between OPEN and CLOSE.
local KEEP, OPEN, CLOSE = "\u{E000}", "\u{E001}", "\u{E002}"
local in_zip = {
  ["guide.md"] = "README.txt",
  ["guide.zh-CN.md"] = "README.zh-CN.txt",
  ["../LICENSE"] = "LICENSE.txt",
}

-- TEXT, or the name the zip holds in its place where TEXT is the name of
-- a guide, alone or between marks; a path to another file stays.
local function zip_name(text)
  local before, name, after = text:match("^([^%w/]*)([%w._/-]+)([^%w/]*)$")
  if name ~= nil and in_zip[name] ~= nil then
    return before .. in_zip[name] .. after
  end
  return text
end

function Str(element)
  element.text = zip_name(element.text)
  return element
end

function Code(element)
  element.text = OPEN .. zip_name(element.text) .. CLOSE
  return element
end

function CodeBlock(block)
  block.text = block.text:gsub("[^\n]+", function(line)
    return KEEP .. line
  end)
  return block
end

function Link(link)
  local target = in_zip[link.target]
  if target == nil or pandoc.utils.stringify(link.content) == target then
    return link.content
  end
  local shown = link.content
  table.insert(shown, pandoc.Space())
  table.insert(shown, pandoc.Str("(" .. target .. ")"))
  return shown
end

-- A heading in Chinese takes a full-width colon.
local function label(heading)
  if heading:find("[\128-\255]") then
    return heading .. "："
  end
  return heading .. ": "
end

function Table(tbl)
  local headings = {}
  for i, cell in ipairs(tbl.head.rows[1].cells) do
    headings[i] = pandoc.utils.stringify(cell.contents)
  end
  local items = {}
  for _, body in ipairs(tbl.bodies) do
    for _, row in ipairs(body.body) do
      local blocks = {}
      for i, cell in ipairs(row.cells) do
        local inlines = pandoc.utils.blocks_to_inlines(cell.contents)
        if i > 1 then
          table.insert(inlines, 1, pandoc.Str(label(headings[i])))
        end
        table.insert(blocks, pandoc.Plain(inlines))
      end
      table.insert(items, blocks)
    end
  end
  return pandoc.BulletList(items)
end

-- The columns that TEXT takes, a Chinese character or full-width mark
-- counting two, as plain_text.py counts them; the marks take none.
local function columns(text)
  local width = 0
  for _, c in utf8.codes(text) do
    local wide = (c >= 0x1100 and c <= 0x115F) or (c >= 0x2E80 and c <= 0xA4CF)
      or (c >= 0xAC00 and c <= 0xD7A3) or (c >= 0xF900 and c <= 0xFAFF)
      or (c >= 0xFE30 and c <= 0xFE4F) or (c >= 0xFF00 and c <= 0xFF60)
      or (c >= 0xFFE0 and c <= 0xFFE6)
    local mark = c >= 0xE000 and c <= 0xE002
    width = width + (mark and 0 or wide and 2 or 1)
  end
  return width
end

-- Notepad shows no heading, so each is underlined: the title with "=",
-- a section with "-", a part of one with "~".
function Header(heading)
  local rule = ({ "=", "-" })[heading.level] or "~"
  local width = columns(pandoc.utils.stringify(heading.content))
  local shown = heading.content
  table.insert(shown, pandoc.LineBreak())
  table.insert(shown, pandoc.Str(rule:rep(width)))
  return pandoc.Para(shown)
end
