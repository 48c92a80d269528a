<?php
// Control structures: loops, switch, break and continue levels, foreach.
for ($i = 0, $j = 10; $i < 5; $i++, $j--) {
    if ($i == 1) continue;
    if ($i == 4) break;
    echo $i, ":", $j, " ";
}
echo "\n";
$n = 0;
while (true) { if (++$n > 3) break; echo $n; }
do { echo $n--; } while ($n > 0);
echo "\n";
for ($i = 0; $i < 3; $i++) {
    for ($j = 0; $j < 3; $j++) {
        if ($j == 1) continue 2;
        if ($i == 2) break 2;
        echo $i, $j, " ";
    }
}
echo "\n";
foreach (array("x" => 1, "y" => 2) as $k => $v) {
    foreach (array(10, 20) as $w) {
        if ($w == 20) continue 2;
        echo $k, $v, $w, " ";
    }
}
echo "\n";
$list = array(1, 2, 3, 4);
foreach ($list as $v) { if ($v == 3) break; echo $v; }
foreach ($list as $v) echo $v * 2;
foreach ($list as $key => $v) echo $key;
echo "\n";
$o = new stdClass; $o->items = array("p", "q");
foreach ($o->items as $o->last) echo $o->last;
$arr2 = array();
foreach ($list as $arr2[]) ;
echo count($arr2), "\n";
for ($i = 0; $i < 6; $i++) {
    switch ($i) {
        case 0: echo "zero"; break;
        case 1:
        case 2: echo "one-two"; continue 2;
        case "3": echo "three"; break;
        default: echo "other";
    }
    echo ",";
}
echo "\n";
switch ("b") { case "a": echo "A"; case "b": echo "B"; case "c": echo "C"; break; }
echo "\n";
if (0): echo "no"; elseif (1): echo "alt-elseif"; else: echo "no"; endif;
while (false): endwhile;
for (;false;): endfor;
foreach ($list as $v): endforeach;
switch (1): case 1: echo " alt-switch"; endswitch;
echo "\n";
list($p, , $q) = array("P", "skip", "Q"); echo $p, $q;
list($r, list($s1, $s2)) = array("R", array("S1", "S2")); echo $r, $s1, $s2, "\n";
declare(ticks=1) { $t = 1; }
echo "end\n";
