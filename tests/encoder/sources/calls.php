<?php
// Calls: arguments by value and by reference, to functions known when the
// call is compiled and to functions known only when it runs.
function takes_reference(&$x) { $x = "changed"; }
$fn = "takes_reference";
$plain = "plain"; $fn($plain); echo $plain, "\n";
$arr = array("a" => array("b" => "deep"));
$fn($arr["a"]["b"]); echo $arr["a"]["b"], "\n";
$o = new stdClass; $o->p = new stdClass; $o->p->q = "prop";
$fn($o->p->q); echo $o->p->q, "\n";
later_known($plain, $arr["a"], $o->p);
function later_known($x, $y, $z) { echo gettype($x), gettype($y), gettype($z), "\n"; }
$list = array(3, 1, 2);
sort($list); echo implode(",", $list), "\n";
echo end(explode(",", "a,b,c")), "\n";
$nested = array(array(1, 2), array(3));
unset($nested[0][1]); echo count($nested[0]), "\n";
unset($o->p->q); echo isset($o->p->q) ? "set" : "unset", "\n";
$method = "format";
class Formatter { function format($s) { return "<$s>"; } }
$f = new Formatter;
echo $f->$method("dynamic"), call_user_func(array(&$f, "format"), "callback"), "\n";
echo strlen(str_repeat("ab", 3)), max(1, 5, 3), "\n";
