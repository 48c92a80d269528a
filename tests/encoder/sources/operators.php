<?php
// Operators, assignments, casts and strings: the ops of expressions.
$a = 7; $b = 3; $f = 2.5; $s = "text";
echo $a + $b, " ", $a - $b, " ", $a * $b, " ", $a / $b, " ", $a % $b, "\n";
echo $a << 2, " ", $a >> 1, " ", $a | $b, " ", $a & $b, " ", $a ^ $b, " ", ~$a, "\n";
echo !$a, "|", $a xor $b, "|", $a === 7, "|", $a !== 7, "|", $a == "7", "|", $a != 8, "\n";
echo $a < $b, "|", $a <= $b, "|", $a > $b, "|", $a >= $b, "\n";
echo $s . $a, " ", -$a, " ", +$f, " ", $f * -1.25, " ", 1e300 * 1e300, " ", -0.0, "\n";
$c = $a; $c += 1; $c -= 2; $c *= 3; $c /= 2; $c %= 5; $c <<= 3; $c >>= 1;
$c |= 16; $c &= 30; $c ^= 5; $c .= "!";
echo $c, "\n";
$i = 0; echo $i++, ++$i, $i--, --$i, "\n";
echo (int) "12abc", (double) "1.5", (string) 3, (bool) "", (array) 4, (object) null ? "o" : "-", "\n";
settype($x, "null"); echo gettype((unset) $a), "\n";
$t = $a > 5 ? "big" : "small"; echo $t, "\n";
echo ($a && $b) ? "and" : "", ($a || 0) ? "or" : "", ($a and 0) ? "" : "AND", ($a or 0) ? "OR" : "", "\n";
echo "interpolated $s and {$s}s and ${s} and $a[0] x\n";
$arr = array('k' => 'v', 3 => 'three');
echo "element $arr[k] and {$arr['k']} and $arr[3]\n";
echo <<<END
heredoc $s with "quotes" and \$escaped
END;
echo "\n", 'single $s', "\n";
echo @$undefined, "silenced\n";
print "printed\n";
$r = print ""; echo $r, "\n";
echo "nul\0byte", strlen("nul\0byte"), "\n";
echo __LINE__, " ", basename(__FILE__), "\n";
echo 0x7FFFFFFF, " ", -2147483647 - 1, " ", 017, " ", 1.5e3, "\n";
echo true, false, null, TRUE, "\n";
$doubles = array(0.1, 4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e999, 123456789.123456789, 0.0);
foreach ($doubles as $d) echo serialize($d), " ";
echo "\n";
