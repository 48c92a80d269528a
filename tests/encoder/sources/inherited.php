<?php
// Methods with keyless foreach loops inherited by subclasses declared in the
// same file: one level (Listing by Names) and two (Listing by Names by
// Initials), one inherited method overridden on the way.
class Listing {
    var $items = array("b" => "beta", "a" => "alpha", "c" => "gamma");
    function joined() {
        $out = "";
        foreach ($this->items as $item) {
            if ($item == "gamma") break;
            $out .= $item . ",";
        }
        return $out;
    }
    function lengths() {
        $n = array();
        foreach ($this->items as $item) {
            foreach (explode("a", $item) as $part) { if ($part == "") continue; $n[] = strlen($part); }
        }
        return implode(" ", $n);
    }
    function keyed() {
        $out = "";
        foreach ($this->items as $key => $item) $out .= "$key=$item ";
        return $out;
    }
}
class Names extends Listing {
    function upper() {
        $out = array();
        foreach ($this->items as $item) $out[] = strtoupper($item);
        return implode("", $out);
    }
}
class Initials extends Names {
    function joined() {
        $out = "";
        foreach ($this->items as $item) $out .= $item[0];
        return $out;
    }
}
foreach (array("Listing", "Names", "Initials") as $class) {
    $o = new $class();
    echo $class, ": ", $o->joined(), " | ", $o->lengths(), " | ", $o->keyed();
    if ($class != "Listing") echo " | ", $o->upper();
    echo "\n";
}
