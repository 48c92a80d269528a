<?php
// Functions, classes, references, statics, globals, run-time declarations.
define("GREETING", "hi");
define("INDEX", 5);
function plain($a, $b = 2, $c = GREETING, $d = array(1, INDEX => "five", GREETING => 3), $e = null) {
    return "$a $b $c " . count($d) . (is_null($e) ? " null" : "");
}
function &by_reference(&$x) { $x++; return $x; }
function counter() {
    static $n = 0, $list = array(0 => "zero", 2147483647 => "max", "k" => "key"), $constant = INDEX;
    $n++;
    return $n . count($list) . $constant;
}
function uses_global() { global $g; $g .= "+"; return $g; }
echo plain(1), "|", plain(1, 3, "x", array()), "\n";
$v = 1; $w = &by_reference($v); $w++; echo $v, "\n";
echo counter(), counter(), "\n";
$g = "g"; uses_global(); echo uses_global(), $GLOBALS['g'], "\n";
$name = "plain"; echo $name("dyn"), "\n";
echo call_user_func("plain", "cuf"), "\n";

class Shape {
    var $name = "shape";
    var $sides = 0;
    var $tags = array("a", "b");
    var $const = GREETING;
    function Shape($name = "shape") { $this->name = $name; }
    function describe() { return $this->name . " with " . $this->sides . " sides"; }
    function &ref() { return $this->name; }
    function make() { return new Shape("made"); }
}
class Square extends Shape {
    var $sides = 4;
    function Square() { parent::Shape("square"); }
    function describe() { return "[" . parent::describe() . "]"; }
}
$s = new Square;
$m = Shape::make();
echo $s->describe(), " ", $m->name, " ", get_class($m), " ", get_parent_class($s), "\n";
$r = &$s->ref(); $r = "renamed"; echo $s->name, "\n";
class NoConstructor { var $x = 1.5; function get() { return __CLASS__ . "::" . __FUNCTION__; } }
$n = new NoConstructor(); echo $n->get(), $n->x, "\n";
$n->x += 1; $n->y["k"] = "new"; $n->y["k"] .= "er"; unset($n->x); echo isset($n->x) ? "set" : "unset", $n->y["k"], "\n";

if (true) {
    function conditional() { return "conditional"; }
    class Conditional { function who() { return "Conditional"; } }
}
echo conditional(), " ";
$c = new Conditional; echo $c->who(), "\n";
include dirname(__FILE__) . "/earlier.inc";
class Later extends Earlier { function who() { return "Later after " . parent::who(); } }
$l = new Later; echo $l->who(), "\n";
function outer() {
    function inner() { return "inner"; }
    return "outer";
}
echo outer(), inner(), "\n";
$src = "return 6 * 7;";
echo eval($src), "\n";
$arr = array(1, 2, "k" => array("n" => 3));
$ref = &$arr["k"]["n"]; $ref = 30;
unset($arr[0]); echo count($arr), $arr["k"]["n"], isset($arr[1]), empty($arr[5]), isset($arr["k"]["n"]), "\n";
$str = "abc"; $str{1} = "X"; echo $str, $str{0}, $str[2], "\n";
$copy = $arr; $copy[] = "appended"; $copy[] = array(); $copy[9][] = 1; echo count($copy), "\n";
unset($str); echo isset($str) ? "still" : "gone", "\n";
exit("exit text\n");
