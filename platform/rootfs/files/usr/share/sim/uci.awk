# The UCI file engine of the uci stand-in (POSIX awk; busybox awk in a router).
# Reads one package file, then does ENVIRON["UCI_OP"] on ENVIRON["UCI_KEY"]:
#   get, show      print to standard output
#   set, delete    write the whole new file to ENVIRON["UCI_OUT"]
# Exit status: 0 done, 1 entry not found, 2 invalid argument, 3 parse error.
# Anonymous sections are addressed @type[N] (negative N counts from the end),
# as the real tool prints them.


# Splits one line into tok[1..ntok]; quotes may be single, double or none
# and adjacent pieces join ('a'\''b' is a'b), as in UCI's own parser.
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

{
	if (!tokenize($0)) { parse_err = 1; exit 3 }
	if (ntok == 0) next
	kw = tok[1]
	if (kw == "package") next
	if (kw == "config") {
		if (ntok < 2 || ntok > 3) { parse_err = 1; exit 3 }
		ns++
		stype[ns] = tok[2]; sname[ns] = (ntok == 3 ? tok[3] : ""); nopt[ns] = 0
		next
	}
	if (kw == "option" || kw == "list") {
		if (ns == 0 || ntok != 3) { parse_err = 1; exit 3 }
		o = ++nopt[ns]
		okind[ns, o] = kw; oname[ns, o] = tok[2]; oval[ns, o] = tok[3]
		next
	}
	parse_err = 1; exit 3
}

function quote(v) { gsub(/'/, "'\\''", v); return "'" v "'" }

# Index of the section that REF names, 0 when there is none.
function find_section(ref,    i, t, idx, cnt, k, want) {
	if (substr(ref, 1, 1) != "@") {
		for (i = 1; i <= ns; i++) if (!sdel[i] && sname[i] == ref) return i
		return 0
	}
	t = substr(ref, 2); idx = 0
	if (match(t, /\[-?[0-9]+\]$/)) {
		idx = substr(t, RSTART + 1, RLENGTH - 2) + 0
		t = substr(t, 1, RSTART - 1)
	} else if (t ~ /[\[\]]/) return -1
	cnt = 0
	for (i = 1; i <= ns; i++) if (!sdel[i] && stype[i] == t) cnt++
	want = (idx < 0 ? cnt + idx : idx)
	if (want < 0 || want >= cnt) return 0
	k = 0
	for (i = 1; i <= ns; i++) if (!sdel[i] && stype[i] == t) { if (k == want) return i; k++ }
	return 0
}

# The section's name in show output: its own, or @type[N] among its type.
function display_name(s,    i, k) {
	if (sname[s] != "") return sname[s]
	k = 0
	for (i = 1; i < s; i++) if (!sdel[i] && stype[i] == stype[s]) k++
	return "@" stype[s] "[" k "]"
}

# Value of option NAME of section S: list items joined as show or get wants.
function option_value(s, name, forshow,    o, v, first) {
	v = ""; first = 1; found_opt = 0
	for (o = 1; o <= nopt[s]; o++) {
		if (odel[s, o] || oname[s, o] != name) continue
		found_opt = 1
		v = v (first ? "" : " ") (forshow ? quote(oval[s, o]) : oval[s, o])
		first = 0
	}
	return v
}

function show_section(s,    o, name, seen, k) {
	print pkg "." display_name(s) "=" stype[s]
	for (o = 1; o <= nopt[s]; o++) {
		if (odel[s, o]) continue
		name = oname[s, o]
		if ((s, name) in shown) continue
		shown[s, name] = 1
		print pkg "." display_name(s) "." name "=" option_value(s, name, 1)
	}
}

function write_file(out,    s, o) {
	printf "" > out
	for (s = 1; s <= ns; s++) {
		if (sdel[s]) continue
		printf "\nconfig %s%s\n", stype[s], (sname[s] != "" ? " " quote(sname[s]) : "") > out
		for (o = 1; o <= nopt[s]; o++)
			if (!odel[s, o]) printf "\t%s %s %s\n", okind[s, o], oname[s, o], quote(oval[s, o]) > out
	}
	close(out)
}

function valid_name(n) { return n ~ /^[A-Za-z0-9_-]+$/ }

END {
	if (parse_err) exit 3
	op = ENVIRON["UCI_OP"]; key = ENVIRON["UCI_KEY"]; val = ENVIRON["UCI_VAL"]
	pkg = ENVIRON["UCI_PKG"]
	# key is SECTION[.OPTION] here; the package was split off by the caller.
	sec = key; opt = ""
	if ((p = index(key, ".")) > 0) { sec = substr(key, 1, p - 1); opt = substr(key, p + 1) }
	if (opt ~ /\./) exit 2

	if (op == "show") {
		if (sec == "") { for (s = 1; s <= ns; s++) if (!sdel[s]) show_section(s); exit 0 }
		s = find_section(sec)
		if (s < 0) exit 2
		if (s == 0) exit 1
		if (opt == "") { show_section(s); exit 0 }
		v = option_value(s, opt, 1)
		if (!found_opt) exit 1
		print pkg "." display_name(s) "." opt "=" v
		exit 0
	}
	if (op == "get") {
		if (sec == "") exit 2
		s = find_section(sec)
		if (s < 0) exit 2
		if (s == 0) exit 1
		if (opt == "") { print stype[s]; exit 0 }
		v = option_value(s, opt, 0)
		if (!found_opt) exit 1
		print v
		exit 0
	}
	if (op == "set") {
		if (sec == "") exit 2
		s = find_section(sec)
		if (s < 0) exit 2
		if (opt == "") {
			# set P.S=TYPE: a new named section, or a new type for one.
			if (!valid_name(val)) exit 2
			if (s == 0) {
				if (substr(sec, 1, 1) == "@" || !valid_name(sec)) exit 1
				s = ++ns; sname[s] = sec; nopt[s] = 0
			}
			stype[s] = val
		} else {
			if (s == 0) exit 1
			if (!valid_name(opt)) exit 2
			done = 0
			for (o = 1; o <= nopt[s]; o++) {
				if (odel[s, o] || oname[s, o] != opt) continue
				if (!done) { okind[s, o] = "option"; oval[s, o] = val; done = 1 }
				else odel[s, o] = 1
			}
			if (!done) { o = ++nopt[s]; okind[s, o] = "option"; oname[s, o] = opt; oval[s, o] = val }
		}
		write_file(ENVIRON["UCI_OUT"])
		exit 0
	}
	if (op == "delete") {
		if (sec == "") exit 2
		s = find_section(sec)
		if (s < 0) exit 2
		if (s == 0) exit 1
		if (opt == "") sdel[s] = 1
		else {
			option_value(s, opt, 0)
			if (!found_opt) exit 1
			for (o = 1; o <= nopt[s]; o++) if (oname[s, o] == opt) odel[s, o] = 1
		}
		write_file(ENVIRON["UCI_OUT"])
		exit 0
	}
	exit 2
}
