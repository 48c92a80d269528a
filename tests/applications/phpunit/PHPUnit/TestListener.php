<?php
// What a listener of a test run is told; the suites' own listeners extend it.
class PHPUnit_TestListener
{
    function addError(&$test, &$t) {}
    function addFailure(&$test, &$t) {}
    function endTest(&$test) {}
    function startTest(&$test) {}
}
?>
