-- The Lua 5.4 side of the cross-language benchmarks: runs one program and
-- prints "seconds result".  Usage: lua5.4 bench.lua PROGRAM

local programs = {}

function programs.incr()
    local i = 0
    while i < 10000000 do
        i = i + 1
    end
    return i
end

local function fib(n)
    if n < 2 then
        return n
    end
    return fib(n - 1) + fib(n - 2)
end

function programs.fib()
    return fib(27)
end

local function add3(a, b, c)
    return a + b + c
end

function programs.calls()
    local s = 0
    for _ = 1, 1000000 do
        s = add3(1, 2, 3)
    end
    return s
end

function programs.lappend()
    local list = {}
    for i = 1, 1000000 do
        list[#list + 1] = i
    end
    local s = 0
    for _, x in ipairs(list) do
        s = s + x
    end
    return s
end

function programs.text()
    -- A 1 MB text: forward and backward searches over every occurrence,
    -- a mapping, upper case, and many short ranges compared pairwise.
    local text = string.rep("the quick brown fox jumps over the lazy dog 0123456789\n", 19000)
    local n = 0
    local i = string.find(text, "fox", 1, true)
    while i do
        n = n + 1
        i = string.find(text, "fox", i + 1, true)
    end
    -- Backward searches have no library call: the reversed needle is
    -- searched in the reversed text.
    local rev = string.reverse(text)
    i = string.find(rev, "god", 1, true)
    while i do
        n = n + 1
        i = string.find(rev, "god", i + 3, true)
    end
    local mapped = string.gsub(string.gsub(text, "fox", "cat"), "dog", "wolf")
    n = n + #mapped
    local upper = string.upper(text)
    n = n + #upper + (string.sub(upper, 5, 5) == "Q" and 1 or 0)
    for k = 0, 99999 do
        local p = k * 7 % 1000000
        local q = k * 11 % 1000000
        if string.sub(text, p + 1, p + 20) < string.sub(text, q + 1, q + 20) then
            n = n + 1
        end
    end
    return n
end

function programs.dict()
    local d = {}
    for i = 1, 300000 do
        d[i] = i
    end
    local s = 0
    for i = 1, 300000 do
        s = s + d[i]
    end
    return s
end

function programs.words()
    -- 200000 words from 5000 distinct ones, split apart and counted.
    local parts = {}
    for i = 0, 199999 do
        parts[#parts + 1] = "w" .. (i * 7919 % 5000)
    end
    local text = table.concat(parts, " ")
    local counts, distinct = {}, 0
    for w in string.gmatch(text, "[^ ]+") do
        local c = counts[w]
        if not c then
            distinct = distinct + 1
            c = 0
        end
        counts[w] = c + 1
    end
    return distinct * 1000 + counts["w42"]
end

function programs.append()
    -- Lua strings are immutable and each concatenation copies the whole
    -- string, so the pieces are gathered in a table and joined, as Lua
    -- programs build long strings.
    local parts = {}
    for i = 1, 1000000 do
        parts[i] = tostring(i)
    end
    local s = table.concat(parts)
    return #s
end

local run = programs[arg[1]] or error("unknown program " .. tostring(arg[1]))
local start = os.clock()
local result = run()
local elapsed = os.clock() - start
print(string.format("%.6f %d", elapsed, result))
