<?php
function add($a, $b)
{
    return $a + $b;
}

function greet($name, $greeting = "Hello")
{
    return $greeting . ", " . $name . "!";
}

$sum = add(2, 3);
echo "2 + 3 = ", $sum, "\n";
echo 'add($sum, 10) = ', add($sum, 10), "\n";
echo greet("Kestralon"), "\n";
echo greet("world", "Goodbye"), "\n";
echo strtoupper(greet("loud")), "\n";
