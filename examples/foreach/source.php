<?php
$colours = array("red", "green", "blue");
foreach ($colours as $colour) {
    echo $colour, "\n";
}
foreach ($colours as $number => $colour) {
    echo $number, ": ", $colour, "\n";
}
