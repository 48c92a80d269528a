<?php
// A small test framework with the interface of PHPUnit 1 for PHP 4, written
// for the applications test: enough of it for the test suites that come with
// the PEAR packages of the PHP 4.3.11 release (PEAR_ErrorStack,
// HTML_Template_IT), which expect PHPUnit in the include path.
require_once 'PHPUnit/TestCase.php';
require_once 'PHPUnit/TestSuite.php';
require_once 'PHPUnit/TestResult.php';
require_once 'PHPUnit/TestListener.php';

class PHPUnit
{
    function &run(&$suite)
    {
        $result = new PHPUnit_TestResult();
        $suite->run($result);
        return $result;
    }
}
?>
