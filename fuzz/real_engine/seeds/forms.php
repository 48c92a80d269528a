<?php
// The compiler's forms that encoded scripts hold, as seeds of the real-engine
// fuzz target: switch, foreach with and without key, && and ||, list(),
// new as statement and expression, method calls, silence, static, global,
// a conditional declaration, a call by name, string building, break levels.
$g = 3;
function counter($step = 1) {
    static $n = 0;
    global $g;
    $n += $step;
    return $n + $g;
}
class Node {
    var $items = array('a' => 1, 'b' => array(2, 3));
    var $name;
    function Node($name) { $this->name = $name; }
    function add($k, &$v) { $this->items[$k] = $v; return count($this->items); }
}
class Leaf extends Node {
    function describe() { return "leaf {$this->name}: " . parent::add('c', $this->name); }
}
if (!function_exists('late')) {
    function late($a, $b) { return $a . '-' . $b; }
}
$leaf = new Leaf('x');
new Node('y');
echo $leaf->describe(), "\n";
foreach ($leaf->items as $k => $v) {
    switch ($k) {
        case 'a': echo "a=$v\n"; break;
        case 'b': foreach ($v as $w) { if ($w > 2) { break 2; } echo $w; } continue;
        default: echo "?";
    }
}
list($p, , $q) = array(1, 2, 3);
$ok = ($p && $q) || !$g;
$f = 'late';
echo $f($p, $q), @$undefined['x'], $ok ? 'y' : 'n', counter(), counter(2), "\n";
$s = 'n' . $p . "=$q" . sprintf('%05.2f', 1.5);
for ($i = 0; $i < 3; $i++) { while (true) { $s .= $i; break; } }
do { $i--; } while ($i > 0);
unset($leaf->items['a'], $s[0]);
echo isset($leaf->items['b']) ? $s : '', empty($q) ? '' : "\n";
return $ok;
