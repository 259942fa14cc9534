# The UCI engine of the uci stand-in (POSIX awk; busybox awk in a router).
# Reads one package file, then the package's staged changes (the file
# ENVIRON["UCI_DELTA"], when there is one), then does ENVIRON["UCI_OP"]:
#   get, show, export, changes   print to standard output
#   set, delete, add_list, del_list
#                                print the change line to stage (the caller
#                                appends it to the change file)
#   commit                       write the package as uci writes it to
#                                ENVIRON["UCI_OUT"]
# The section and option are ENVIRON["UCI_SEC"] and ENVIRON["UCI_OPT"] (empty
# when not given), the value ENVIRON["UCI_VAL"].
# Exit status: 0 done, 1 entry not found, 2 invalid argument, 3 parse error
# (a name uci refuses), 4 the file does not parse.
#
# As uci: an option whose value is empty is no option; an unnamed section is
# named cfgNNHHHH at load (NN its place in the package, HHHH a hash of its
# type) and shown as @type[i] in a whole-package show.

BEGIN {
	for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i
	strict = ENVIRON["UCI_STRICT"] != "0"
	delim = ENVIRON["UCI_DELIM"]
	if (delim == "") delim = " "
	ns = 0; nsec = 0; pending = ""; lineno = 0
}

# The 16-bit name hash of an unnamed section: djb over its type.
function type_hash(t,    h, i, n) {
	h = 5381; n = length(t)
	for (i = 1; i <= n; i++) h = (h * 33 + ord[substr(t, i, 1)]) % 2147483648
	return h % 65536
}

# Splits one line into tok[1..ntok]; quotes may be single, double or none
# and adjacent pieces join ('a'\''b' is a'b), as in UCI's own parser. 0 when
# a quote is still open at the end (the value goes on on the next line).
function tokenize(line,    i, n, c, cur, have, q) {
	ntok = 0; cur = ""; have = 0; q = ""
	n = length(line)
	for (i = 1; i <= n; i++) {
		c = substr(line, i, 1)
		if (q == "'") {
			if (c == "'") q = ""; else cur = cur c
		} else if (q == "\"") {
			if (c == "\"") q = ""
			else if (c == "\\" && i < n) { i++; cur = cur substr(line, i, 1) }
			else cur = cur c
		} else if (c == " " || c == "\t" || c == "\r") {
			if (have) { tok[++ntok] = cur; cur = ""; have = 0 }
		} else if (c == "#" && !have) {
			break
		} else if (c == "'" || c == "\"") {
			q = c; have = 1
		} else if (c == "\\" && i < n) {
			i++; cur = cur substr(line, i, 1); have = 1
		} else {
			cur = cur c; have = 1
		}
	}
	if (q != "") return 0
	if (have) tok[++ntok] = cur
	return 1
}

function valid_name(n) { return n ~ /^[A-Za-z0-9_]+$/ }
function valid_type(t) { return t ~ /^[A-Za-z0-9_-]+$/ }

function esc(v) { gsub(/'/, "'\\''", v); return v }
function quote(v) { return "'" esc(v) "'" }

# --- the model --------------------------------------------------------------
# Sections 1..ns: stype, sname (own or generated), sanon, sdel. Options of
# section s: oname[s,k] k=1..nopt[s], odel, okind ("option" or "list"),
# oval (option) or nitem/item[s,k,j] (list).

function new_section(type, name) {
	ns++; nsec++
	stype[ns] = type; sdel[ns] = 0; nopt[ns] = 0
	if (name == "") {
		sanon[ns] = 1
		sname[ns] = sprintf("cfg%02x%04x", nsec, type_hash(type))
	} else {
		sanon[ns] = 0; sname[ns] = name
	}
	return ns
}

function find_option(s, name,    k) {
	for (k = 1; k <= nopt[s]; k++) if (!odel[s, k] && oname[s, k] == name) return k
	return 0
}

function new_option(s, name, kind,    k) {
	k = ++nopt[s]
	oname[s, k] = name; odel[s, k] = 0; okind[s, k] = kind; nitem[s, k] = 0
	return k
}

# set: an empty value removes the option, as uci does.
function set_option(s, name, val,    k) {
	k = find_option(s, name)
	if (val == "") { if (k) odel[s, k] = 1; return }
	if (!k) k = new_option(s, name, "option")
	okind[s, k] = "option"; oval[s, k] = val; nitem[s, k] = 0
}

function add_list(s, name, val,    k) {
	k = find_option(s, name)
	if (!k) k = new_option(s, name, "list")
	else if (okind[s, k] == "option") {
		okind[s, k] = "list"; nitem[s, k] = 1; item[s, k, 1] = oval[s, k]
	}
	item[s, k, ++nitem[s, k]] = val
}

function del_list(s, name, val,    k, j, m) {
	k = find_option(s, name)
	if (!k) return
	if (okind[s, k] == "option") { if (oval[s, k] == val) odel[s, k] = 1; return }
	m = 0
	for (j = 1; j <= nitem[s, k]; j++)
		if (item[s, k, j] != val) item[s, k, ++m] = item[s, k, j]
	nitem[s, k] = m
	if (m == 0) odel[s, k] = 1
}

# Index of the live section that REF names: a name, or @type[N] (N < 0
# counts from the end). 0 when there is none, -1 when REF is no name.
function find_section(ref,    i, t, idx, cnt, k, want) {
	if (substr(ref, 1, 1) != "@") {
		if (!valid_name(ref)) return -1
		for (i = 1; i <= ns; i++) if (!sdel[i] && sname[i] == ref) return i
		return 0
	}
	if (!match(ref, /^@[A-Za-z0-9_-]+\[-?[0-9]+\]$/)) return -1
	t = substr(ref, 2); idx = 0
	match(t, /\[-?[0-9]+\]$/)
	idx = substr(t, RSTART + 1, RLENGTH - 2) + 0
	t = substr(t, 1, RSTART - 1)
	cnt = 0
	for (i = 1; i <= ns; i++) if (!sdel[i] && stype[i] == t) cnt++
	want = (idx < 0 ? cnt + idx : idx)
	if (want < 0 || want >= cnt) return 0
	k = 0
	for (i = 1; i <= ns; i++) if (!sdel[i] && stype[i] == t) { if (k == want) return i; k++ }
	return 0
}

# --- the file ---------------------------------------------------------------

function parse_fail() {
	if (strict) { parse_err = 1; exit 4 }
}

{
	lineno++
	if (pending != "") { line = pending "\n" $0; pending = "" } else line = $0
	if (!tokenize(line)) { pending = line; next }
	if (ntok == 0) next
	kw = tok[1]
	if (kw == "package") next
	if (kw == "config") {
		if (ntok < 2 || ntok > 3 || !valid_type(tok[2]) || (ntok == 3 && !valid_name(tok[3]))) {
			parse_fail(); cur = 0; next
		}
		cur = new_section(tok[2], ntok == 3 ? tok[3] : "")
		next
	}
	if (kw == "option" || kw == "list") {
		if (cur == 0 || ntok != 3 || !valid_name(tok[2])) { parse_fail(); next }
		if (kw == "option") set_option(cur, tok[2], tok[3])
		else add_list(cur, tok[2], tok[3])
		next
	}
	parse_fail()
}

# --- staged changes -----------------------------------------------------------
# One change a line, as uci keeps them: "P.S.O='v'" (set; "P.S='type'" for a
# section), "-P.S[.O]" (delete), "|P.S.O='v'" (add_list), "~P.S.O='v'"
# (del_list). A value may run over several lines.

# unquote TEXT: the value of a quoted text as the change file holds it.
function unquote(t) {
	if (!tokenize(t) || ntok != 1) return ""
	return tok[1]
}

# apply_change LINE: replays one staged change on the model.
function apply_change(l,    c, key, val, eq, p, sec, opt, s) {
	c = substr(l, 1, 1)
	if (c == "-" || c == "|" || c == "~") l = substr(l, 2); else c = ""
	eq = index(l, "=")
	if (c == "-") { key = l; val = "" }
	else if (eq == 0) return
	else { key = substr(l, 1, eq - 1); val = unquote(substr(l, eq + 1)) }
	p = index(key, "."); if (p == 0) return
	key = substr(key, p + 1)
	sec = key; opt = ""
	if ((p = index(key, ".")) > 0) { sec = substr(key, 1, p - 1); opt = substr(key, p + 1) }
	s = find_section(sec)
	if (c == "" && opt == "") {
		if (s > 0) stype[s] = val
		else if (s == 0) new_section(val, sec)
		return
	}
	if (s <= 0) return
	if (c == "-") {
		if (opt == "") sdel[s] = 1
		else { p = find_option(s, opt); if (p) odel[s, p] = 1 }
	} else if (c == "") set_option(s, opt, val)
	else if (c == "|") add_list(s, opt, val)
	else del_list(s, opt, val)
}

function read_changes(path,    l, acc) {
	if (path == "") return
	acc = ""
	while ((getline l < path) > 0) {
		acc = (acc == "" ? l : acc "\n" l)
		# a line ends a change once its quotes are closed
		if (!tokenize(acc)) continue
		nchanges++; change[nchanges] = acc
		apply_change(acc)
		acc = ""
	}
	close(path)
}

# --- output -----------------------------------------------------------------

function show_value(s, k, forshow,    v, j, it) {
	if (okind[s, k] == "option") return forshow ? quote(oval[s, k]) : oval[s, k]
	v = ""
	for (j = 1; j <= nitem[s, k]; j++) {
		it = item[s, k, j]
		if (forshow || it ~ /[ \t\r\n]/) it = quote(it)
		v = v (j > 1 ? delim : "") it
	}
	return v
}

# The name of section s in a whole-package show: its own, or @type[i].
function display_name(s,    i, k) {
	if (!sanon[s] || ENVIRON["UCI_EXTENDED"] == "0") return sname[s]
	k = 0
	for (i = 1; i < s; i++) if (!sdel[i] && stype[i] == stype[s]) k++
	return "@" stype[s] "[" k "]"
}

function show_section(s, disp,    k) {
	print pkg "." disp "=" stype[s]
	for (k = 1; k <= nopt[s]; k++)
		if (!odel[s, k]) print pkg "." disp "." oname[s, k] "=" show_value(s, k, 1)
}

# emit TEXT: to the file wout, or to standard output when there is none.
function emit(t) {
	if (wout == "") printf "%s", t
	else printf "%s", t > wout
}

function write_package(out, header, names,    s, k, j) {
	wout = out
	if (out != "") printf "" > out
	if (header) emit("package " esc(pkg) "\n")
	for (s = 1; s <= ns; s++) {
		if (sdel[s]) continue
		emit("\nconfig " esc(stype[s]))
		if (!sanon[s] || names) emit(" '" esc(sname[s]) "'")
		emit("\n")
		for (k = 1; k <= nopt[s]; k++) {
			if (odel[s, k]) continue
			if (okind[s, k] == "option")
				emit("\toption " oname[s, k] " '" esc(oval[s, k]) "'\n")
			else
				for (j = 1; j <= nitem[s, k]; j++)
					emit("\tlist " oname[s, k] " '" esc(item[s, k, j]) "'\n")
		}
	}
	emit("\n")
	if (out != "") close(out)
}

# The change as `uci changes` prints it.
function change_text(l,    c, eq) {
	c = substr(l, 1, 1)
	if (c == "-") return l
	eq = index(l, "=")
	if (c == "|") return substr(l, 2, eq - 2) "+=" substr(l, eq + 1)
	if (c == "~") return substr(l, 2, eq - 2) "-=" substr(l, eq + 1)
	return l
}

END {
	if (parse_err) exit 4
	if (pending != "") { if (strict) exit 4 }
	op = ENVIRON["UCI_OP"]; pkg = ENVIRON["UCI_PKG"]
	sec = ENVIRON["UCI_SEC"]; opt = ENVIRON["UCI_OPT"]; val = ENVIRON["UCI_VAL"]
	read_changes(ENVIRON["UCI_DELTA"])

	if (op == "export") { write_package("", 1, ENVIRON["UCI_EXPNAME"] == "1"); exit 0 }
	if (op == "commit") { write_package(ENVIRON["UCI_OUT"], 0, 0); exit 0 }
	if (op == "changes") {
		for (i = 1; i <= nchanges; i++) print change_text(change[i])
		exit 0
	}

	if (opt != "" && !valid_name(opt)) exit 3
	s = 0
	if (sec != "") {
		s = find_section(sec)
		if (s < 0) exit 3
	}

	if (op == "show") {
		if (sec == "") { for (s = 1; s <= ns; s++) if (!sdel[s]) show_section(s, display_name(s)); exit 0 }
		if (s == 0) exit 1
		if (opt == "") { show_section(s, sname[s]); exit 0 }
		k = find_option(s, opt)
		if (!k) exit 1
		print pkg "." sname[s] "." opt "=" show_value(s, k, 1)
		exit 0
	}
	if (op == "get") {
		if (sec == "") exit 2
		if (s == 0) exit 1
		if (opt == "") { print stype[s]; exit 0 }
		k = find_option(s, opt)
		if (!k) exit 1
		print show_value(s, k, 0)
		exit 0
	}
	if (sec == "") exit 2
	if (op == "set") {
		if (opt == "") {
			# set P.S=TYPE: a new named section, or a new type for one.
			if (!valid_type(val)) exit 3
			if (s == 0 && substr(sec, 1, 1) == "@") exit 1
			print pkg "." (s ? sname[s] : sec) "=" quote(val)
			exit 0
		}
		if (s == 0) exit 1
		print pkg "." sname[s] "." opt "=" quote(val)
		exit 0
	}
	if (op == "delete") {
		if (s == 0) exit 1
		if (opt == "") { print "-" pkg "." sname[s]; exit 0 }
		if (!find_option(s, opt)) exit 1
		print "-" pkg "." sname[s] "." opt
		exit 0
	}
	if (op == "add_list" || op == "del_list") {
		if (s == 0) exit 1
		if (opt == "") exit 2
		print (op == "add_list" ? "|" : "~") pkg "." sname[s] "." opt "=" quote(val)
		exit 0
	}
	exit 2
}
